// Deleting a pod as the pod registry does it, with the kubelet's part played by a timer: the
// grace period is the one asked for, else the pod's terminationGracePeriodSeconds; a pod not bound
// to a node (no spec.nodeName) or already Succeeded/Failed goes at once (grace 0), a negative one
// counts as 1. The delete first marks the pod (deletionTimestamp = now + grace,
// deletionGracePeriodSeconds; a MODIFIED event) and answers with it. With grace 0 the pod is then
// removed at once (DELETED), and the answer is the removed pod. Otherwise a kubelet would stop the
// containers and remove the pod; none runs here, so the pod is removed at once too, unless the
// server holds deleted pods in Terminating (--terminating-seconds N): then it stays listed for N
// seconds and is removed by `finish_due`. A pod already Terminating answers as it is, unless the
// new grace period is shorter, which moves its deletionTimestamp (grace 0 removes it).
#pragma once

#include "api_types.hpp"
#include "delete_options.hpp"
#include "object_store.hpp"
#include "schema_rules.hpp"

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testcluster {

class PodDeletion {
public:
    PodDeletion(ObjectStore& store, const ObjectRules& rules) : store_(store), rules_(rules) {}

    // The pod as the answer shows it (the marked pod, or the removed one), or the refusal (404,
    // 409 for a precondition). A dry run changes nothing and answers with the pod as it would be.
    std::expected<ObjectPtr, ApiResponse> remove(const std::string& ns, const std::string& name,
                                                 const DeleteOptions& options);

    // Removes the held pods whose time is up; returns their namespaces.
    std::vector<std::string> finish_due(std::chrono::steady_clock::time_point now);

    // Holds the pods that are Terminating in the store (loaded from a state folder): each is
    // removed N seconds after its deletion was asked for, as far as its metadata tells.
    void adopt_terminating();

private:
    using Key = std::pair<std::string, std::string>;
    struct Held {
        std::string uid;
        std::chrono::steady_clock::time_point until;
    };
    void hold(const Key& key, std::string uid, std::chrono::steady_clock::time_point until);
    // Removes the pod when it still is the one of `uid`.
    void finish(const Key& key, const std::string& uid);

    ObjectStore& store_;
    const ObjectRules& rules_;
    std::mutex held_mutex_;
    std::map<Key, Held> held_;
};

}  // namespace testcluster
