// The faults of a chaos run, drawn from a seed: the same seed gives the same faults in the same
// order with the same pauses between them, so a failing run can be replayed. The drawer only
// decides; the harness carries each fault out through the test server's fault rules, restarts the
// server itself, or ends a node agent with SIGKILL. Kinds come from a shuffled bag, so that even a
// short run meets every kind.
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

enum class FaultKind { ServerError, TooManyRequests, Slow, CutWatch, WatchExpired, Reset, Restart, AgentKill };
inline constexpr std::array all_fault_kinds{FaultKind::ServerError, FaultKind::TooManyRequests, FaultKind::Slow,
                                            FaultKind::CutWatch,    FaultKind::WatchExpired,    FaultKind::Reset,
                                            FaultKind::Restart,     FaultKind::AgentKill};

// The steps after which a killed agent's next run may be told to end itself again
// (NODEOS_AGENT_TEST_KILL_AFTER). "staged" is left out: killed between recording it and running
// the reboot hook, the node never reboots and the agent waits out its ready time-out, the agent's
// documented answer, but one that costs a round its whole settle time.
inline constexpr std::array<std::string_view, 6> kill_after_steps{"downloaded", "installed", "cordoned",
                                                                  "drained",    "ready",     "uncordoned"};
std::string_view fault_kind_name(FaultKind kind);

struct DrawnFault {
    FaultKind kind = FaultKind::ServerError;
    // The rule for the server's fault endpoint; empty for a restart and a kill.
    std::string rule_json;
    // The rule waits for the next watch request: end the open watches so that new ones come.
    bool close_watches = false;
    // How many requests the rule takes over.
    int requests = 1;
    // How long the server stays down (restarts only).
    std::chrono::milliseconds down_for{0};
    // Kills only: which agent (the harness takes it modulo its number of nodes), and the step
    // after which its next run ends itself once more (empty: it runs on).
    std::uint32_t agent = 0;
    std::string_view kill_after;
};

class FaultDrawer {
public:
    explicit FaultDrawer(std::uint32_t seed);
    DrawnFault next();
    std::chrono::milliseconds pause();  // before the next fault

private:
    FaultKind next_kind();
    boost::json::object request_target();  // a method and path of the operator's or the agents' requests
    std::string_view watch_path();
    boost::json::object server_error(boost::json::object rule);
    boost::json::object too_many_requests(boost::json::object rule);
    int between(int low, int high);
    std::size_t index_below(std::size_t count);

    std::mt19937 random_;
    std::vector<FaultKind> bag_;
};

}  // namespace chaos
