// Where the rollout of one NodeOS stands, judged on the current copy of its namespace (for
// `kubectl nodeos wait`): complete when every node is idle with version at the target; failed
// when a node has failed (node_facts); blocked when the operator would exit (idle nodes with
// updating and rolling-back ones) or the NodeOS or a node cannot be read, in the words `plan`
// uses for them; missing when the NodeOS is not there; else still going. Blocked wins over the
// rest: it stops the operator (or every run of the namespace) whatever the nodes show.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "object_watch.hpp"
#include "status_view.hpp"

namespace kubectl_nodeos {

enum class RolloutOutcome { InProgress, Complete, Failed, Blocked, Missing };

struct FailedNode {
    std::string name;
    std::string state;
    std::string version;
    std::string upversion;
    std::string phase;
    std::string reason;  // failure_text
};

struct RolloutVerdict {
    RolloutOutcome outcome = RolloutOutcome::InProgress;
    std::optional<StatusRow> figures;    // none when the NodeOS is missing or cannot be read
    std::vector<FailedNode> failed;      // in name order
    std::vector<std::string> problems;   // why it is blocked, or the "not found" text
};

// `mirror` holds the NodeOS and NodeInstance objects of `namespace_name` alone.
RolloutVerdict judge_rollout(const Mirror& mirror, std::string_view namespace_name, std::string_view name);

// "4/12 nodes at 2.0 (idle 9, updating 3, rollback 0, other 0, failed 0)"
std::string figures_text(const StatusRow& figures);

// {"namespace","name","operation","target","result","nodes":{..},"failedNodes":[..],"problems":[..]}
// with `result` one of "complete", "failed", "blocked", "timeout", "inProgress".
boost::json::object verdict_json(const RolloutVerdict& verdict, std::string_view result,
                                 std::string_view namespace_name, std::string_view name);

}  // namespace kubectl_nodeos
