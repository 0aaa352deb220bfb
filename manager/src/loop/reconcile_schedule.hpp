// ReconcileSchedule: when each NodeOS runs next, and the one place that makes sure an object
// never runs twice at once. Each object has at most one scheduled entry (the earliest request
// wins); an entry that comes due while its object runs waits in the pending set, and while it
// waits, further requests for the object are dropped: the run it stands for will see the
// newest copy of the object anyway.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "clock.hpp"
#include "nodeos_ref.hpp"

namespace controller_loop {

enum class TriggerReason { ObjectUpdated, ReconcilerRequestedRetry, ErrorPolicyRequestedRetry };

// "object updated", "reconciler requested retry", "error policy requested retry"
std::string_view text(TriggerReason reason);

struct ReconcileRequest {
    NodeOSRef ref;
    TriggerReason reason;
};

// The due time of a requeue asked for `delay` after a run that finished at `finished`; when that
// sum cannot be represented, a time 30 years from `now` that never comes in practice.
TimePoint requeue_due(TimePoint finished, nanoseconds delay, TimePoint now);

class ReconcileSchedule {
public:
    void schedule(NodeOSRef ref, TriggerReason reason, TimePoint due);

    // Moves every entry due at `now` into the pending set.
    void take_due(TimePoint now);
    // A pending request whose object is not running, now counted as running; none before the
    // first full list (`ready` false) or when every pending object is running.
    std::optional<ReconcileRequest> start_next(bool ready);
    // The object's run is over; a request that waited for it becomes runnable.
    void finish(const NodeOSRef& ref);

    // The earliest due time of a scheduled entry.
    std::optional<TimePoint> next_due() const;
    bool running(const NodeOSRef& ref) const;
    // The reference a running object's run was started with (its version and uid included);
    // `key` names the object. The object must be running.
    const NodeOSRef& running_ref(const NodeOSRef& key) const;
    bool pending(const NodeOSRef& ref) const;
    std::size_t scheduled_count() const { return entries_.size(); }

private:
    using Timeline = std::multimap<TimePoint, NodeOSRef>;
    struct Entry {
        Timeline::iterator position;
        TriggerReason reason;
    };

    void add_pending(NodeOSRef ref, TriggerReason reason);

    Timeline timeline_;
    std::unordered_map<NodeOSRef, Entry, NodeOSRefHash> entries_;
    // The pending set, split by whether the object is running: runnable requests are taken in
    // the order they came due, the others wait for their object's run to finish.
    std::unordered_map<NodeOSRef, TriggerReason, NodeOSRefHash> pending_;
    std::deque<NodeOSRef> runnable_;
    std::unordered_set<NodeOSRef, NodeOSRefHash> running_;
};

}  // namespace controller_loop
