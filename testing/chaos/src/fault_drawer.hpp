// The faults of a chaos run, drawn from a seed: the same seed gives the same faults in the same
// order with the same pauses between them, so a failing run can be replayed. The drawer only
// decides; the harness carries each fault out through the test server's fault rules (or restarts
// the server itself). Kinds come from a shuffled bag, so that even a short run meets every kind.
#pragma once

#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace chaos {

enum class FaultKind { ServerError, TooManyRequests, Slow, CutWatch, WatchExpired, Reset, Restart };
inline constexpr std::array all_fault_kinds{FaultKind::ServerError, FaultKind::TooManyRequests, FaultKind::Slow,
                                            FaultKind::CutWatch,    FaultKind::WatchExpired,    FaultKind::Reset,
                                            FaultKind::Restart};
std::string_view fault_kind_name(FaultKind kind);

struct DrawnFault {
    FaultKind kind = FaultKind::ServerError;
    // The rule for the server's fault endpoint; empty for a restart.
    std::string rule_json;
    // The rule waits for the next watch request: end the open watches so the operator sends one.
    bool close_watches = false;
    // How many requests the rule takes over.
    int requests = 1;
    // How long the server stays down (restarts only).
    std::chrono::milliseconds down_for{0};
};

class FaultDrawer {
public:
    explicit FaultDrawer(std::uint32_t seed);
    DrawnFault next();
    std::chrono::milliseconds pause();  // before the next fault

private:
    FaultKind next_kind();
    boost::json::object request_target();  // a method and path that only the operator's requests use
    boost::json::object server_error(boost::json::object rule);
    boost::json::object too_many_requests(boost::json::object rule);
    int between(int low, int high);

    std::mt19937 random_;
    std::vector<FaultKind> bag_;
};

}  // namespace chaos
