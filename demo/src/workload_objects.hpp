// The Kubernetes objects the node agents' drain meets in the demo, as JSON bodies: one Node per
// agent, a DaemonSet pod on every Node (left in place by a drain), the pods of a Deployment "web"
// on a few Nodes with a PodDisruptionBudget that lets one of them go at a time, and the status
// writes a kubelet makes (a Ready Node with its boot ID, a running and Ready pod). The web pods sit
// on node-01 and node-02, which the operator marks together, so the budget holds one drain back
// until the other's pod is gone; and on node-06 and node-10.
#pragma once

#include <string>
#include <vector>

namespace demo {

struct WorkloadSetup {
    std::string namespace_name = "demo";  // where the pods and the budget live
    int nodes = 12;
};

struct PodPlacement {
    std::string name;
    std::string node;
    std::string app;              // the label app=..., what the budget selects
    std::string controller_kind;  // "DaemonSet" or "ReplicaSet", both apps/v1
    std::string controller_name;
};

// "node-01" for 1: the names the node agents are started with.
std::string node_name(int index);

std::string node_body(const std::string& name);

// The Node's status as its kubelet writes it at boot: Ready, and the boot ID of this boot.
std::string node_boot_patch(const std::string& boot_id);

// A DaemonSet pod on every node, then the web pods; each pod on a node of the setup.
std::vector<PodPlacement> pod_placements(const WorkloadSetup& setup);

std::string pod_body(const PodPlacement& pod, const std::string& namespace_name);

// A started pod: Running, with its Ready condition True, which is what the budget counts.
std::string pod_ready_patch();

// The budget of the web pods: maxUnavailable 1.
std::string budget_body(const std::string& namespace_name);

}  // namespace demo
