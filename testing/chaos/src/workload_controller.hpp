// The workload of a chaos run and the controllers it would have: apps of pods owned by a
// ReplicaSet, spread over the nodes, each under a PodDisruptionBudget by minAvailable. Standing in
// for the ReplicaSet controller and the scheduler, a pass makes a new pod (a new name, as a
// ReplicaSet does) for each one an app lacks, on the schedulable Ready node with the fewest pods
// of that app; standing in for the pods' kubelets, it reports a pod Running and Ready a moment
// after it first saw it Pending. Every request of a pass may fail (faults, a restarting server):
// what failed is done at the next pass, which sees the cluster afresh. Used from one thread.
#pragma once

#include "testcluster/test_cluster.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace chaos {

struct App {
    std::string name;
    int replicas = 0;
    int min_available = 0;
};

class WorkloadController {
public:
    WorkloadController(testcluster::TestCluster& cluster, std::string namespace_name, std::vector<App> apps,
                       std::vector<std::string> nodes);

    // The first pods, round-robin over the nodes and Ready, then the budgets; throws on failure
    // (before any fault).
    void seed();
    void pass();
    std::size_t pods_made() const { return pods_made_; }

private:
    struct PodView {
        std::string app;
        std::string node;
        bool pending = false;
        bool terminating = false;
    };
    std::optional<std::map<std::string, PodView>> list_pods();  // none when the list failed
    std::vector<std::string> schedulable_nodes();
    void replace_missing(const std::map<std::string, PodView>& pods);
    void start_pending(const std::map<std::string, PodView>& pods);

    testcluster::TestCluster& cluster_;
    std::string namespace_;
    std::vector<App> apps_;
    std::vector<std::string> nodes_;
    std::size_t next_pod_ = 0;
    std::size_t pods_made_ = 0;
    std::map<std::string, std::chrono::steady_clock::time_point> pending_since_;
};

}  // namespace chaos
