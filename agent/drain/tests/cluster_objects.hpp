// Nodes, pods and disruption budgets planted in the test API server for the drain's integration
// tests, and the reading back of what a drain left: the pods still on a node and the node's
// cordon. Every helper throws through the fixture (ending the test) when the server refuses.
#pragma once

#include <string>
#include <vector>

#include "testcluster/test_cluster.hpp"

namespace drain::testing {

struct PodSeed {
    std::string name;
    std::string owner_kind = "ReplicaSet";  // empty: no controller
    std::string node = "n1";
    std::string ns = "prod";
    std::string app = "web";
    bool mirror = false;
    bool ready = true;  // Running and Ready, as a kubelet reports it; else left Pending
};

struct NodeSeed {
    std::string name = "n1";
    bool unschedulable = false;
    std::string cordoned_by;  // the annotation's value; empty: none
    std::string boot_id = "boot-1";
    bool ready = true;
};

void add_node(testcluster::TestCluster& cluster, const NodeSeed& node);
void add_pod(testcluster::TestCluster& cluster, const PodSeed& pod);
// A budget over the pods of `app` in namespace prod that keeps `min_available` of them.
void add_budget(testcluster::TestCluster& cluster, const std::string& name, const std::string& app, int min_available);
// Writes the Node's status through its status subresource, as the kubelet after a reboot.
void set_node_status(testcluster::TestCluster& cluster, const std::string& node, const std::string& boot_id,
                     bool ready);

// namespace/name of every pod listed on the node, Terminating ones included.
std::vector<std::string> pods_on(testcluster::TestCluster& cluster, const std::string& node);

struct NodeCordon {
    bool unschedulable = false;
    std::string cordoned_by;
    bool operator==(const NodeCordon&) const = default;
};
NodeCordon node_cordon(testcluster::TestCluster& cluster, const std::string& node);

}  // namespace drain::testing
