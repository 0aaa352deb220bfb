// Where a node of a rollout stands against its namespace's target: done (idle at the target), held
// (failed for good: held as the node agent contract defines it, for the target, its attempts used
// up), or neither yet; and whether a namespace's
// rollout is at rest. The harness waits for every rolling namespace to be at rest; the judge
// requires it of the last state in the history.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crd/node_contract.hpp"

namespace chaos {

struct NodeReport {
    std::string status;
    std::string version;
    std::string upversion;
    std::int64_t upcount = 0;
    std::string phase;  // status.phase, written by the agent

    // What the node agent contract's predicates read; it views this report.
    crd::NodeStanding standing() const;
};

// The fields of a NodeInstance as stored.
NodeReport node_report(const boost::json::value& object);

enum class NodeOutcome { Done, Held, Pending };
NodeOutcome outcome_of(const NodeReport& node, std::string_view target, int max_attempts);

// At rest: every node done or held; or held nodes fill `concurrent` and no other node is in work.
// The second is the line stopped, as the contract wants it: a held node keeps its slot, so a
// version that fails everywhere reaches at most `concurrent` nodes, and the rest stay idle.
bool rollout_at_rest(const std::vector<NodeReport>& nodes, std::string_view target, std::int64_t concurrent,
                     int max_attempts);

bool in_work(std::string_view status);

}  // namespace chaos
