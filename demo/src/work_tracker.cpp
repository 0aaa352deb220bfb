/*
 * Picks the nodes that have been in the same work long enough by keeping a start time per object
 * name across calls. Each call needs the full listing, because a node left out of it is forgotten.
 */
#include "work_tracker.hpp"

#include <set>

namespace demo {

std::vector<Finished> WorkTracker::observe(const std::vector<crd::NodeInstance>& nodes, Clock::time_point now) {
    std::vector<Finished> finished;
    std::set<std::string> still_in_work;
    for (const crd::NodeInstance& node : nodes) {
        const crd::NodeInstanceSpec& spec = node.spec;
        if (spec.status != crd::state_updating && spec.status != crd::state_rollback) continue;
        std::string name = crd::object_name(node.metadata);
        still_in_work.insert(name);
        auto found = in_work_.find(name);
        // A node marked anew (other work, or another target) starts its work time again.
        if (found == in_work_.end() || found->second.state != spec.status || found->second.upversion != spec.upversion) {
            // The first sight only starts the clock: with a work time of 5 s, a node first seen at
            // 10 s is finished in the first listing from 15 s on.
            in_work_.insert_or_assign(name, Work{spec.status, spec.upversion, now});
            continue;
        }
        if (now - found->second.since >= work_time_) {
            finished.push_back(Finished{std::move(name), spec.status, spec.upversion});
        }
    }
    std::erase_if(in_work_, [&](const auto& entry) { return !still_in_work.contains(entry.first); });
    return finished;
}

}  // namespace demo
