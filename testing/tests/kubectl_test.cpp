// kubectl 1.32 against the test server: discovery, apply with its default validation, get (also
// across namespaces and as a watch), patch, delete, explain, and both kubeconfig users.
#include "child_process.hpp"
#include "test_support.hpp"
#include "testcluster/test_cluster.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace
}  // namespace testcluster
