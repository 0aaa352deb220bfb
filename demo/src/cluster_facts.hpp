// What the progress view shows of the cluster around the rollout, read from the list answers of
// Nodes and pods: how many Nodes there are and how many a drain has cordoned, and how many pods
// still run (a pod being deleted no longer counts).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace demo {

struct ClusterFacts {
    int nodes = 0;
    int cordoned = 0;
    int pods = 0;
};

std::expected<ClusterFacts, std::string> read_cluster_facts(std::string_view node_list, std::string_view pod_list);

}  // namespace demo
