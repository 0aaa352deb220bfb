// The demo's progress view: the nodes of a namespace counted by state and version, with the
// cordoned Nodes and the running pods of the cluster when there are Nodes, rendered as one line a
// person can follow while the agents' and the operator's lines scroll past, and the completion
// test that ends the demo.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster_facts.hpp"
#include "crd/nodeinstance.hpp"

namespace demo {

// Nodes in one state at one version; nodes in work also name the version they move to.
struct NodeGroup {
    std::string state;
    std::string version;
    std::string upversion;  // empty for nodes that are not in work
    int count = 0;
};

struct Progress {
    std::vector<NodeGroup> groups;  // idle first, then updating, rollback, any other word
    int total = 0;
    int done = 0;  // idle at the target version
    bool complete = false;  // the contract's rollout complete, over at least one node
    std::optional<std::string> target;
    std::optional<ClusterFacts> cluster;  // none when it could not be read
};

Progress summarize(const std::vector<crd::NodeInstance>& nodes, std::optional<std::string> target);

// Every node idle at the target (crd::rollout_complete); never true without a target or without
// nodes, since the demo's agents register their nodes after it starts.
bool is_complete(const Progress& progress);

// "[progress]   9s  [######------]  3/12 at 2.0 | idle 1.0: 6 | updating 1.0->2.0: 3 | ...
//  | cordoned: 2 | pods: 14", the last two only when the cluster has Nodes.
std::string render(const Progress& progress, std::chrono::seconds elapsed);

// "rollout complete: 12/12 nodes at 2.0"
std::string completion_line(const Progress& progress);

}  // namespace demo
