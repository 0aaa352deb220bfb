// The simulated node agents' memory: when each node was first seen marked for work, and which
// nodes have been in work long enough to be finished. Time comes in as an argument, so the
// decisions are tested without waiting.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "crd/nodeinstance.hpp"

namespace demo {

using Clock = std::chrono::steady_clock;

// A node whose work is done: it goes back to "idle" at the version it was moving to.
struct Finished {
    std::string name;
    std::string state;    // the work it was in: "updating" or "rollback"
    std::string version;  // its upversion, the version it now runs
};

class WorkTracker {
public:
    explicit WorkTracker(Clock::duration work_time) : work_time_(work_time) {}

    // Takes one listing of the namespace. Returns the nodes that have been in the same work,
    // towards the same version, for at least the work time. A node stays remembered until it is
    // seen out of work, so a finish whose patch failed is handed out again at the next listing.
    std::vector<Finished> observe(const std::vector<crd::NodeInstance>& nodes, Clock::time_point now);

private:
    struct Work {
        std::string state;
        std::string upversion;
        Clock::time_point since;
    };

    Clock::duration work_time_;
    std::map<std::string, Work> in_work_;  // by object name
};

}  // namespace demo
