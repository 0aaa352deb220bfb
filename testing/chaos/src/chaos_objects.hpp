// The objects a chaos run puts in the cluster, as JSON bodies: the NodeOS of each namespace (with
// the image it names), the Nodes as their kubelets register and report them, the pods of the
// workload (owned by a ReplicaSet, so that a drain evicts them) and their disruption budgets.
#pragma once

#include <string>

namespace chaos {

struct ImageSource {
    std::string url;  // empty: no image (a rollback that switches slots)
    std::string checksum;
    std::string cacert;
    std::string clientcert;
    std::string clientkey;
};

std::string nodeos_json(const std::string& opstype, const std::string& osversion, int concurrent,
                        const ImageSource& image);
// A merge patch that moves a NodeOS to another target and image.
std::string nodeos_target_patch(const std::string& osversion, const ImageSource& image);

// A Node as its kubelet registers it: Ready, with a boot ID.
std::string node_json(const std::string& name, const std::string& boot_id);
// What a kubelet reports through .../nodes/NAME/status after a boot.
std::string node_boot_status(const std::string& boot_id);

// A pod of `app`, bound to `node`, its controller the app's ReplicaSet.
std::string pod_json(const std::string& name, const std::string& app, const std::string& node);
std::string budget_json(const std::string& app, int min_available);

}  // namespace chaos
