// The drain's bookkeeping, apart from any clock or request: when a held pod is asked for again,
// which pods are still on the node and what last held each of them, and the one-line failure the
// agent writes into its phase when the deadline comes or an eviction is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "eviction_answer.hpp"

namespace drain::detail {

using TimePoint = std::chrono::steady_clock::time_point;

// After an answer that holds a pod: the server's own wait when it named one, else `retry`;
// never past the deadline, where the drain ends.
TimePoint next_attempt(TimePoint now, const EvictionAnswer& answer, std::chrono::milliseconds retry,
                       TimePoint deadline);
// The next look at an evicted pod that is still there.
TimePoint next_poll(TimePoint now, std::chrono::milliseconds interval, TimePoint deadline);

class DrainLedger {
public:
    explicit DrainLedger(std::vector<std::string> pods);  // namespace/name, in eviction order

    void held(const std::string& pod, const EvictionAnswer& answer);
    void gone(const std::string& pod);

    bool done() const;
    std::vector<std::string> pods_left() const;

    // "drain timed out after 15m: 2 pods left (prod/web-1, prod/web-2), held by budget: The
    // disruption budget web-pdb needs 2 healthy pods and has 2 currently"; the budget named is the
    // one that answered last for a pod still left.
    std::string timeout_message(std::chrono::milliseconds timeout) const;
    // The failure, then the pods left: "cannot evict pod prod/a: ... ; 1 pod left (prod/a)".
    std::string failure_message(std::string_view failure) const;

private:
    struct Entry {
        std::string pod;
        bool gone = false;
        EvictionVerdict last_hold = EvictionVerdict::Evicted;  // Evicted: never held
        std::string budget_cause;
        std::uint64_t budget_answer = 0;  // order of the budget answers, to find the latest
    };

    std::string left_text() const;
    std::vector<std::string> left_with(EvictionVerdict hold) const;

    std::vector<Entry> entries_;
    std::map<std::string, std::size_t, std::less<>> index_;
    std::uint64_t budget_answers_ = 0;
};

}  // namespace drain::detail
