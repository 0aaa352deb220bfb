// kubectl 1.32 against the test server: discovery, apply with its default validation, get (also
// across namespaces and as a watch), patch, delete, explain, both kubeconfig users, and a drain of
// a node (cordon, evictions through pods/eviction, a budget's 429 retried).
#include "child_process.hpp"
#include "test_support.hpp"
#include "testcluster/test_cluster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <strings.h>
#include <unistd.h>

namespace testcluster {
namespace {

using namespace test;
using namespace std::chrono_literals;
constexpr const char* kubectl_path = "/usr/bin/kubectl";

// kubectl with the test cluster's kubeconfig, and a fresh discovery cache per server.
std::vector<std::string> kubectl_environment(const TestCluster& cluster) {
    return {"KUBECONFIG=" + cluster.kubeconfig_path(), "HOME=" + cluster.work_dir()};
}

std::vector<std::string> kubectl_command(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kubectl_path);
    return arguments;
}

// Runs kubectl to its end; its exit status and its standard output and error together.
std::pair<int, std::string> kubectl(const TestCluster& cluster, std::vector<std::string> arguments) {
    auto result = ship_test::run_command(kubectl_command(std::move(arguments)), kubectl_environment(cluster));
    return {result.exit_status, std::move(result.output)};
}

class KubectlTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kubectl_path, X_OK) != 0) GTEST_SKIP() << "kubectl is not installed at " << kubectl_path;
    }
};

std::string write_manifest(const TestCluster& cluster, const std::string& name, const std::string& text) {
    std::string path = cluster.work_dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

constexpr const char* manifest = R"(apiVersion: upgrade.nodeos.dev/v1
kind: NodeOS
metadata:
  name: web
  namespace: prod
spec:
  opstype: update
  osversion: "8.2"
  concurrent: 2
  downloadurl: https://example.invalid/os
  checksum: abc
  cacert: ""
  clientcert: ""
  clientkey: secret
---
apiVersion: upgrade.nodeos.dev/v1
kind: NodeInstance
metadata:
  name: node-1
  namespace: dev
spec:
  hostname: node-1
  status: idle
  upversion: "8.1"
  version: "8.1"
  upcount: 0
)";

TEST_F(KubectlTest, apply_get_patch_and_delete_work_across_namespaces) {
    auto cluster = TestCluster::start();
    std::string file = write_manifest(cluster, "objects.yaml", manifest);
    auto [apply_status, applied] = kubectl(cluster, {"apply", "-f", file});
    ASSERT_EQ(apply_status, 0) << applied;
    EXPECT_NE(applied.find("nodeos.upgrade.nodeos.dev/web created"), std::string::npos) << applied;
    EXPECT_NE(applied.find("nodeinstance.upgrade.nodeos.dev/node-1 created"), std::string::npos) << applied;

    auto [get_status, listed] = kubectl(cluster, {"get", "nodeoss,nodeinstances", "-A", "-o", "json"});
    ASSERT_EQ(get_status, 0) << listed;
    auto items = parse(listed).at("items").as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(text_at(items[0], {"metadata", "namespace"}), "prod");
    EXPECT_EQ(text_at(items[1], {"metadata", "namespace"}), "dev");

    auto [patch_status, patched] = kubectl(cluster, {"patch", "ni", "node-1", "-n", "dev", "--type", "merge", "-p",
                                                     R"({"spec":{"status":"updating","upcount":0}})"});
    ASSERT_EQ(patch_status, 0) << patched;
    EXPECT_EQ(text_at(parse(cluster.get("nodeinstances", "dev", "node-1")), {"spec", "status"}), "updating");

    auto [reapply_status, reapplied] = kubectl(cluster, {"apply", "-f", file});
    ASSERT_EQ(reapply_status, 0) << reapplied;
    EXPECT_NE(reapplied.find("nodeos.upgrade.nodeos.dev/web unchanged"), std::string::npos) << reapplied;
    EXPECT_NE(reapplied.find("nodeinstance.upgrade.nodeos.dev/node-1 configured"), std::string::npos) << reapplied;

    auto [delete_status, deleted] = kubectl(cluster, {"delete", "nos", "web", "-n", "prod"});
    ASSERT_EQ(delete_status, 0) << deleted;
    EXPECT_FALSE(cluster.try_get("nodeoss", "prod", "web"));
    auto [missing_status, missing] = kubectl(cluster, {"get", "nos", "web", "-n", "prod"});
    EXPECT_NE(missing_status, 0);
    EXPECT_NE(missing.find(R"(nodeoss.upgrade.nodeos.dev "web" not found)"), std::string::npos) << missing;
}

TEST_F(KubectlTest, get_watch_prints_changes_as_they_happen) {
    auto cluster = TestCluster::start();
    cluster.create("nodeinstances", "a", node_json("first"));
    ship_test::ChildProcess watch(kubectl_command({"get", "ni", "-A", "-w", "--output-watch-events"}),
                                  kubectl_environment(cluster));
    watch.wait_for_output("first", 20s);
    EXPECT_NE(watch.output().find("ADDED"), std::string::npos);
    cluster.create("nodeinstances", "b", node_json("second"));
    watch.wait_for_output("second", 20s);
    EXPECT_NE(watch.output().find("second"), std::string::npos);
    cluster.remove("nodeinstances", "a", "first");
    watch.wait_for_output("DELETED", 20s);
    EXPECT_NE(watch.output().find("DELETED"), std::string::npos) << watch.output();
}

TEST_F(KubectlTest, the_certificate_user_is_let_in_and_a_wrong_token_is_not) {
    auto cluster = TestCluster::start();
    cluster.create("nodeoss", "a", nodeos_json("x"));
    auto [cert_status, by_cert] = kubectl(cluster, {"--context", "testcluster-cert", "get", "nos", "-A", "-o", "name"});
    EXPECT_EQ(cert_status, 0) << by_cert;
    EXPECT_NE(by_cert.find("nodeos.upgrade.nodeos.dev/x"), std::string::npos) << by_cert;
    auto [token_status, by_token] = kubectl(cluster, {"--token", "wrong", "get", "nos", "-A"});
    EXPECT_NE(token_status, 0);
    EXPECT_NE(by_token.find("Unauthorized"), std::string::npos) << by_token;
}

// The OpenAPI documents publish the definitions served, as the API server does: their fields and
// descriptions come from deploy/crds, and a definition given with --crd replaces them.
TEST_F(KubectlTest, explain_describes_the_fields_of_the_definition_served) {
    auto cluster = TestCluster::start();
    auto [status, explained] = kubectl(cluster, {"explain", "nodeinstance.spec"});
    ASSERT_EQ(status, 0) << explained;
    for (const char* field : {"hostname", "status", "upversion", "version", "upcount"})
        EXPECT_NE(explained.find(field), std::string::npos) << field;
    EXPECT_NE(explained.find("The version the node is to move to."), std::string::npos) << explained;

    auto loose = TestCluster::start({.extra_args = testcluster::loose_crd_args()});
    auto [loose_status, loose_explained] = kubectl(loose, {"explain", "nodeinstance.spec"});
    ASSERT_EQ(loose_status, 0) << loose_explained;
    EXPECT_EQ(loose_explained.find("upversion"), std::string::npos) << loose_explained;
}

std::size_t count_requests(const std::vector<RecordedRequest>& requests, std::string_view method,
                           std::string_view target_part) {
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const RecordedRequest& request) {
        return request.method == method && request.target.find(target_part) != std::string::npos;
    }));
}

std::string header_of(const RecordedRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
        if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    return {};
}

// A pod of node `node`, Running and Ready.
void ready_pod(TestCluster& cluster, std::string_view ns, std::string_view name, std::string_view node,
               std::string_view labels = R"({"app":"web"})", std::string_view owner = "ReplicaSet", bool empty_dir = false,
               std::string_view annotations = "{}") {
    cluster.create("pods", ns, pod_json(name, node, labels, owner, empty_dir, annotations));
    cluster.set_pod_status(ns, name, "Running", true);
}

// kubectl drain against budgets and the kinds of pods it treats apart: the node is cordoned with a
// strategic merge patch, every pod it may evict is evicted through pods/eviction (none deleted),
// a budget's 429 is retried until the budget allows it, DaemonSet pods are left with a warning
// (kubectl reads their DaemonSet first), a mirror pod is skipped, an emptyDir pod is evicted.
TEST_F(KubectlTest, drain_cordons_and_evicts_through_the_eviction_api_retrying_a_budget) {
    auto cluster = TestCluster::start();
    cluster.create("nodes", "", kube_node_json("node-1"));
    cluster.create("nodes", "", kube_node_json("node-2"));
    cluster.create("daemonsets", "kube-system",
                   R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"owner"},"spec":{"selector":)"
                   R"({"matchLabels":{"app":"agent"}},"template":{"metadata":{"labels":{"app":"agent"}},"spec":)"
                   R"({"containers":[{"name":"a","image":"agent:1"}]}}}})");
    ready_pod(cluster, "prod", "web-1", "node-1");
    ready_pod(cluster, "prod", "web-2", "node-1");
    ready_pod(cluster, "prod", "web-3", "node-2");
    ready_pod(cluster, "prod", "scratch", "node-1", R"({"app":"batch"})", "ReplicaSet", true);
    ready_pod(cluster, "dev", "api", "node-1", R"({"app":"api"})");
    ready_pod(cluster, "kube-system", "agent-x", "node-1", R"({"app":"agent"})", "DaemonSet");
    ready_pod(cluster, "kube-system", "static-x", "node-1", R"({"app":"static"})", "",
              false, R"({"kubernetes.io/config.mirror":"abc"})");
    // Three healthy web pods, two needed: one of the two on node-1 may go at a time.
    cluster.create("poddisruptionbudgets", "prod", pdb_json("web", "2"));
    EXPECT_EQ(text_at(parse(cluster.get("poddisruptionbudgets", "prod", "web")), {"status", "disruptionsAllowed"}), "1");
    cluster.clear_requests();

    ship_test::ChildProcess drain(
        kubectl_command({"drain", "node-1", "--ignore-daemonsets", "--delete-emptydir-data", "--timeout=90s"}),
        kubectl_environment(cluster));
    ASSERT_TRUE(drain.wait_for_output("(will retry after 5s): Cannot evict pod as it would violate the pod's "
                                      "disruption budget.",
                                      60s))
        << drain.output();
    // Room for one more: a fourth web pod elsewhere makes the budget allow the second eviction.
    ready_pod(cluster, "prod", "web-4", "node-2");
    auto status = drain.wait_for_exit(60s);
    ASSERT_TRUE(status.has_value()) << drain.output();
    EXPECT_EQ(*status, 0) << drain.output();
    const std::string& output = drain.output();
    EXPECT_NE(output.find("node/node-1 cordoned"), std::string::npos) << output;
    EXPECT_NE(output.find("ignoring DaemonSet-managed Pods: kube-system/agent-x"), std::string::npos) << output;
    for (const char* evicted : {"pod/web-1 evicted", "pod/web-2 evicted", "pod/scratch evicted", "pod/api evicted"})
        EXPECT_NE(output.find(evicted), std::string::npos) << evicted << "\n" << output;
    EXPECT_EQ(output.find("static-x"), std::string::npos) << output;
    EXPECT_NE(output.find("node/node-1 drained"), std::string::npos) << output;

    EXPECT_EQ(text_at(parse(cluster.get("nodes", "", "node-1")), {"spec", "unschedulable"}), "true");
    for (const char* gone : {"web-1", "web-2", "scratch"}) EXPECT_FALSE(cluster.try_get("pods", "prod", gone)) << gone;
    EXPECT_TRUE(cluster.try_get("pods", "kube-system", "agent-x"));
    EXPECT_TRUE(cluster.try_get("pods", "kube-system", "static-x"));

    auto requests = cluster.requests();
    std::vector<RecordedRequest> patches;
    for (const auto& request : requests)
        if (request.method == "PATCH" && request.target == "/api/v1/nodes/node-1") patches.push_back(request);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].body, R"({"spec":{"unschedulable":true}})");
    EXPECT_TRUE(header_of(patches[0], "Content-Type").starts_with("application/strategic-merge-patch+json"));
    EXPECT_EQ(count_requests(requests, "GET", "/api/v1/pods?fieldSelector=spec.nodeName%3Dnode-1&limit=500"), 1u);
    EXPECT_EQ(count_requests(requests, "GET", "/apis/apps/v1/namespaces/kube-system/daemonsets/owner"), 1u);
    // One of web-1 and web-2 was refused at least once and asked for again.
    EXPECT_GE(count_requests(requests, "POST", "/api/v1/namespaces/prod/pods/web-1/eviction") +
                  count_requests(requests, "POST", "/api/v1/namespaces/prod/pods/web-2/eviction"),
              3u);
    EXPECT_EQ(count_requests(requests, "POST", "/pods/scratch/eviction"), 1u);
    EXPECT_EQ(count_requests(requests, "POST", "/pods/agent-x/eviction"), 0u);
    EXPECT_EQ(count_requests(requests, "DELETE", "/pods/"), 0u) << "kubectl deleted instead of evicting";

    // The budget was never broken: replayed from the history, from the budget's creation on, at
    // least two web pods were Ready and not terminating after every stored change.
    std::map<std::string, bool> healthy;  // web pod -> Ready and not terminating
    bool budget_seen = false;
    for (const auto& entry : cluster.history()) {
        if (entry.resource == "poddisruptionbudgets") budget_seen = true;
        if (entry.resource != "pods" || entry.namespace_name != "prod") continue;
        auto pod = parse(entry.object_json);
        if (text_at(pod, {"metadata", "labels", "app"}) != "web") continue;
        bool ready = false;
        if (const auto* conditions = pod.at("status").as_object().if_contains("conditions"))
            for (const auto& condition : conditions->as_array())
                if (condition.at("type") == "Ready") ready = condition.at("status") == "True";
        healthy[entry.name] = entry.type != "DELETED" && ready &&
                              !pod.at("metadata").as_object().contains("deletionTimestamp");
        if (!budget_seen) continue;
        auto count = std::count_if(healthy.begin(), healthy.end(), [](const auto& pod_entry) { return pod_entry.second; });
        EXPECT_GE(count, 2) << "after resourceVersion " << entry.resource_version;
    }
}

}  // namespace
}  // namespace testcluster
