// Small helpers shared by the test server's integration tests: object JSON builders (the custom
// resources, and the nodes, pods and budgets of drain tests) and JSON field access on answers.
#pragma once

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace testcluster::test {

inline std::string nodeos_json(std::string_view name, std::string_view opstype = "update", int concurrent = 2,
                               std::string_view labels = "{}") {
    return fmt::format(
        R"({{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeOS","metadata":{{"name":"{}","labels":{}}},)"
        R"("spec":{{"opstype":"{}","osversion":"8.2","concurrent":{},"downloadurl":"u","checksum":"c","cacert":"",)"
        R"("clientcert":"","clientkey":"k"}}}})",
        name, labels, opstype, concurrent);
}

inline std::string node_json(std::string_view name, std::string_view state = "idle", std::string_view labels = "{}") {
    return fmt::format(
        R"({{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance","metadata":{{"name":"{}","labels":{}}},)"
        R"("spec":{{"hostname":"{}","status":"{}","upversion":"8.1","version":"8.1","upcount":0}}}})",
        name, labels, name, state);
}

// A core v1 Node as a kubelet registers it (Ready, with its boot ID).
inline std::string kube_node_json(std::string_view name, std::string_view boot_id = "boot-1") {
    return fmt::format(
        R"({{"apiVersion":"v1","kind":"Node","metadata":{{"name":"{}","labels":{{"kubernetes.io/hostname":"{}"}}}},)"
        R"("spec":{{}},"status":{{"conditions":[{{"type":"Ready","status":"True","reason":"KubeletReady",)"
        R"("message":"kubelet is posting ready status","lastHeartbeatTime":"2026-01-01T00:00:00Z",)"
        R"("lastTransitionTime":"2026-01-01T00:00:00Z"}}],"nodeInfo":{{"bootID":"{}","machineID":"m",)"
        R"("systemUUID":"u","kernelVersion":"6.1.0","osImage":"Debian GNU/Linux 12",)"
        R"("containerRuntimeVersion":"containerd://1.7.0","kubeletVersion":"v1.32.0","kubeProxyVersion":"",)"
        R"("operatingSystem":"linux","architecture":"amd64"}}}}}})",
        name, name, boot_id);
}

// A pod bound to `node` with the given labels, owned by a controller of `owner_kind` (empty: none),
// and an emptyDir volume when `empty_dir`.
inline std::string pod_json(std::string_view name, std::string_view node, std::string_view labels = R"({"app":"web"})",
                            std::string_view owner_kind = "ReplicaSet", bool empty_dir = false,
                            std::string_view annotations = "{}") {
    std::string owners =
        owner_kind.empty()
            ? std::string("[]")
            : fmt::format(R"([{{"apiVersion":"{}","kind":"{}","name":"owner","uid":"0f3d2c1b-0000-4000-8000-000000000001",)"
                          R"("controller":true,"blockOwnerDeletion":true}}])",
                          "apps/v1", owner_kind);
    std::string volumes = empty_dir ? R"(,"volumes":[{"name":"scratch","emptyDir":{}}])" : "";
    return fmt::format(
        R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{}","labels":{},"annotations":{},"ownerReferences":{}}},)"
        R"("spec":{{"nodeName":"{}","containers":[{{"name":"main","image":"registry.example/app:1.0"}}]{}}}}})",
        name, labels, annotations, owners, node, volumes);
}

// A policy/v1 PodDisruptionBudget over the pods labelled app=`app`; `limit` is its minAvailable or,
// with `max_unavailable`, its maxUnavailable, as JSON (2 or "50%").
inline std::string pdb_json(std::string_view name, std::string_view limit, bool max_unavailable = false,
                            std::string_view app = "web") {
    return fmt::format(R"({{"apiVersion":"policy/v1","kind":"PodDisruptionBudget","metadata":{{"name":"{}"}},)"
                       R"("spec":{{"{}":{},"selector":{{"matchLabels":{{"app":"{}"}}}}}}}})",
                       name, max_unavailable ? "maxUnavailable" : "minAvailable", limit, app);
}

inline boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

inline std::string text_at(const boost::json::value& value, std::initializer_list<std::string_view> path) {
    const boost::json::value* node = &value;
    for (auto key : path) node = &node->at(key);
    return node->is_string() ? std::string(node->as_string()) : boost::json::serialize(*node);
}

inline std::string metadata_field(std::string_view object_json, std::string_view key) {
    return text_at(parse(object_json), {"metadata", key});
}

}  // namespace testcluster::test
