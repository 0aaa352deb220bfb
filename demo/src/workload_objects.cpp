/*
 * Builds the request bodies and status patches as JSON strings, without talking to a server.
 * pod_placements decides which pods exist and on which node, and pod_body turns each placement
 * into a Pod. The two patches carry nothing but a status, so they are meant for objects that have
 * been created already.
 */
#include "workload_objects.hpp"

#include <array>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace demo {
namespace {

namespace json = boost::json;

// The web pods' app label and the budget's selector both come from this constant, so they keep
// matching if it changes.
constexpr std::string_view web_app = "web";
constexpr std::string_view web_replica_set = "web-7d4b9c";
constexpr std::string_view exporter_app = "node-exporter";
// Two nodes of the first wave, then two of later ones (see the header).
constexpr std::array<int, 4> web_nodes{1, 2, 6, 10};

// Made-up owner UIDs: the server does not look owners up, and the drain reads only the kind of a
// pod's controller.
std::string_view owner_uid(std::string_view controller_kind) {
    // Pods of the same kind share one owner UID, whichever node they are on.
    return controller_kind == "DaemonSet" ? "5f0c1a2e-0d3b-4c8e-9a61-3d2f7b8e0a01"
                                          : "9b7e2c41-6a5d-4f3e-8c2b-1e0d9f8a7b02";
}

}  // namespace

// Padded to two digits, so 7 gives "node-07" and 12 gives "node-12"; 100 would simply be longer.
std::string node_name(int index) { return fmt::format("node-{:02}", index); }

std::string node_body(const std::string& name) {
    json::object labels{{"kubernetes.io/hostname", name}, {"kubernetes.io/os", "linux"}};
    json::object object{{"apiVersion", "v1"},
                        {"kind", "Node"},
                        {"metadata", json::object{{"name", name}, {"labels", std::move(labels)}}},
                        {"spec", json::object{}}};
    return json::serialize(object);
}

std::string node_boot_patch(const std::string& boot_id) {
    json::object ready{{"type", "Ready"},
                       {"status", "True"},
                       {"reason", "KubeletReady"},
                       {"message", "kubelet is posting ready status"}};
    // A merge patch replaces an array as a whole, so Ready is the Node's only condition
    // afterwards.
    json::object status{{"conditions", json::array{std::move(ready)}}, {"nodeInfo", json::object{{"bootID", boot_id}}}};
    return json::serialize(json::object{{"status", std::move(status)}});
}

std::vector<PodPlacement> pod_placements(const WorkloadSetup& setup) {
    std::vector<PodPlacement> pods;
    for (int index = 1; index <= setup.nodes; ++index) {
        pods.push_back(PodPlacement{fmt::format("{}-{:02}", exporter_app, index), node_name(index),
                                    std::string(exporter_app), "DaemonSet", std::string(exporter_app)});
    }
    // Counts pods, not nodes: the third web pod is "web-7d4b9c-3" although it sits on node-06.
    int replica = 0;
    for (const int index : web_nodes) {
        // Stopping here relies on web_nodes being in ascending order. A setup of 3 nodes gets web
        // pods on nodes 1 and 2, one of 6 nodes gets a third on node 6, and 12 nodes get all four.
        if (index > setup.nodes) break;
        pods.push_back(PodPlacement{fmt::format("{}-{}", web_replica_set, ++replica), node_name(index),
                                    std::string(web_app), "ReplicaSet", std::string(web_replica_set)});
    }
    return pods;
}

std::string pod_body(const PodPlacement& pod, const std::string& namespace_name) {
    // The controller flag marks this owner as the one managing the pod, and its kind is what a
    // drain goes by.
    json::object owner{{"apiVersion", "apps/v1"},     {"kind", pod.controller_kind},
                       {"name", pod.controller_name}, {"uid", owner_uid(pod.controller_kind)},
                       {"controller", true},          {"blockOwnerDeletion", true}};
    json::object metadata{{"name", pod.name},
                          {"namespace", namespace_name},
                          {"labels", json::object{{"app", pod.app}}},
                          {"ownerReferences", json::array{std::move(owner)}}};
    json::object container{{"name", pod.app}, {"image", fmt::format("registry.example.com/{}:1.0", pod.app)}};
    // Naming the node here binds the pod at creation, so no scheduler has to place it.
    json::object spec{{"nodeName", pod.node}, {"containers", json::array{std::move(container)}}};
    json::object object{
        {"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", std::move(metadata)}, {"spec", std::move(spec)}};
    return json::serialize(object);
}

std::string pod_ready_patch() {
    // Kubernetes condition statuses are strings, so this is "True" and not a JSON boolean.
    json::object ready{{"type", "Ready"}, {"status", "True"}};
    json::object status{{"phase", "Running"}, {"conditions", json::array{std::move(ready)}}};
    return json::serialize(json::object{{"status", std::move(status)}});
}

std::string budget_body(const std::string& namespace_name) {
    // Selects by label alone; the DaemonSet pods carry the exporter's label and so stay outside
    // the budget.
    json::object selector{{"matchLabels", json::object{{"app", web_app}}}};
    json::object object{{"apiVersion", "policy/v1"},
                        {"kind", "PodDisruptionBudget"},
                        {"metadata", json::object{{"name", web_app}, {"namespace", namespace_name}}},
                        {"spec", json::object{{"maxUnavailable", 1}, {"selector", std::move(selector)}}}};
    return json::serialize(object);
}

}  // namespace demo
