/*
 * Builds Node, Pod and PodDisruptionBudget objects as JSON, writes them to the test cluster over
 * its HTTP API, and reads back what the tests compare. Every answer goes through expect_status, so
 * a failed write stops the test where it happened and not at a later assertion. Pods and budgets
 * are tied together only by the app label: add_pod sets it and add_budget selects on it.
 */
#include "cluster_objects.hpp"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace drain::testing {

namespace json = boost::json;

namespace {

// Throws with the step, the status and the server's body, so the reason for a refusal shows in the
// test output.
void expect_status(const testcluster::HttpAnswer& answer, std::initializer_list<unsigned> wanted, std::string_view what) {
    if (std::find(wanted.begin(), wanted.end(), answer.status) == wanted.end()) {
        throw testcluster::TestClusterError(fmt::format("{}: HTTP {}: {}", what, answer.status, answer.body));
    }
}

// Shared by add_node and set_node_status, so a seeded node and one rewritten later have the same
// shape.
json::object node_status(const std::string& boot_id, bool ready) {
    return json::object{
        {"nodeInfo", {{"bootID", boot_id}}},
        {"conditions", json::array{json::object{{"type", "Ready"},
                                                {"status", ready ? "True" : "False"},
                                                {"reason", ready ? "KubeletReady" : "KubeletNotReady"}}}},
    };
}

}  // namespace

void add_node(testcluster::TestCluster& cluster, const NodeSeed& node) {
    json::object metadata{{"name", node.name}};
    // The annotation is left out when there is no holder, which differs from one with an empty
    // value; node_cordon reads both back as an empty string.
    if (!node.cordoned_by.empty()) metadata["annotations"] = json::object{{"upgrade.nodeos.dev/cordoned-by", node.cordoned_by}};
    json::object object{
        {"apiVersion", "v1"},
        {"kind", "Node"},
        {"metadata", std::move(metadata)},
        {"spec", json::object{{"unschedulable", node.unschedulable}}},
        {"status", node_status(node.boot_id, node.ready)},
    };
    expect_status(cluster.request("POST", "/api/v1/nodes", json::serialize(object)), {201}, "create node");
}

void add_pod(testcluster::TestCluster& cluster, const PodSeed& pod) {
    json::object metadata{{"name", pod.name}, {"namespace", pod.ns}, {"labels", {{"app", pod.app}}}};
    if (!pod.owner_kind.empty()) {
        // The owner is named after the app, so pods of one app and kind share one controller. With
        // apps/v1 as its version, an owner_kind of DaemonSet is what role_of recognises as a
        // DaemonSet pod. No owner object is created here.
        metadata["ownerReferences"] = json::array{json::object{
            {"apiVersion", "apps/v1"}, {"kind", pod.owner_kind}, {"name", pod.app}, {"uid", "owner-" + pod.app},
            {"controller", true}}};
    }
    // Any value will do, since read_pod only looks for the key.
    if (pod.mirror) metadata["annotations"] = json::object{{"kubernetes.io/config.mirror", "mirror-hash"}};
    json::object object{
        {"apiVersion", "v1"},
        {"kind", "Pod"},
        {"metadata", std::move(metadata)},
        {"spec", {{"nodeName", pod.node},
                  {"containers", json::array{json::object{{"name", "main"}, {"image", "registry.local/app:1"}}}},
                  {"volumes", json::array{json::object{{"name", "scratch"}, {"emptyDir", json::object{}}}}}}},
    };
    const auto pods = fmt::format("/api/v1/namespaces/{}/pods", pod.ns);
    expect_status(cluster.request("POST", pods, json::serialize(object)), {201}, "create pod " + pod.name);
    // An API server ignores a status sent with a pod's create and starts the pod as Pending, so
    // Running and Ready take a second write, to the status subresource. Stopping here leaves the
    // pod Pending.
    if (!pod.ready) return;
    json::object status{{"status", {{"phase", "Running"},
                                    {"conditions", json::array{json::object{{"type", "Ready"}, {"status", "True"}}}}}}};
    expect_status(cluster.request("PATCH", pods + "/" + pod.name + "/status", json::serialize(status),
                                  "application/merge-patch+json"),
                  {200}, "make pod ready " + pod.name);
}

// The namespace is fixed to prod and a budget only covers pods of its own namespace, so a pod
// seeded with another ns is not held by it even if its app matches.
void add_budget(testcluster::TestCluster& cluster, const std::string& name, const std::string& app, int min_available) {
    json::object object{
        {"apiVersion", "policy/v1"},
        {"kind", "PodDisruptionBudget"},
        {"metadata", {{"name", name}, {"namespace", "prod"}}},
        {"spec", {{"minAvailable", min_available}, {"selector", {{"matchLabels", {{"app", app}}}}}}},
    };
    expect_status(cluster.request("POST", "/apis/policy/v1/namespaces/prod/poddisruptionbudgets", json::serialize(object)),
                  {201}, "create budget " + name);
}

void set_node_status(testcluster::TestCluster& cluster, const std::string& node, const std::string& boot_id,
                     bool ready) {
    // A merge patch merges objects but replaces arrays whole, so Ready is the only condition left
    // on the node afterwards, whatever was there before.
    json::object patch{{"status", node_status(boot_id, ready)}};
    expect_status(cluster.request("PATCH", "/api/v1/nodes/" + node + "/status", json::serialize(patch),
                                  "application/merge-patch+json"),
                  {200}, "write node status");
}

std::vector<std::string> pods_on(testcluster::TestCluster& cluster, const std::string& node) {
    auto answer = cluster.request("GET", "/api/v1/pods?fieldSelector=spec.nodeName%3D" + node);
    expect_status(answer, {200}, "list pods");
    const auto list = json::parse(answer.body);
    std::vector<std::string> keys;
    const auto& items = list.at("items");
    // An empty list may come as null, which as_array would throw on.
    if (items.is_null()) return keys;
    for (const auto& pod : items.as_array()) {
        const auto& metadata = pod.at("metadata").as_object();
        keys.push_back(std::string(metadata.at("namespace").as_string()) + "/" +
                       std::string(metadata.at("name").as_string()));
    }
    // Sorted so that tests can compare against a fixed list whatever order the server answers in.
    std::sort(keys.begin(), keys.end());
    return keys;
}

NodeCordon node_cordon(testcluster::TestCluster& cluster, const std::string& node) {
    auto answer = cluster.request("GET", "/api/v1/nodes/" + node);
    expect_status(answer, {200}, "read node");
    const auto object = json::parse(answer.body);
    NodeCordon cordon;
    // A missing spec or field reads as not cordoned, because the API leaves out unschedulable when
    // it is false. A node seeded with false therefore compares equal to a default NodeCordon.
    if (const auto* spec = object.as_object().if_contains("spec")) {
        if (const auto* unschedulable = spec->as_object().if_contains("unschedulable")) {
            cordon.unschedulable = unschedulable->is_bool() && unschedulable->as_bool();
        }
    }
    const auto& metadata = object.at("metadata").as_object();
    if (const auto* annotations = metadata.if_contains("annotations")) {
        if (const auto* by = annotations->as_object().if_contains("upgrade.nodeos.dev/cordoned-by")) {
            cordon.cordoned_by = std::string(by->as_string());
        }
    }
    return cordon;
}

}  // namespace drain::testing
