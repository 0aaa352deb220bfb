// Shared by the plugin's integration tests: objects to seed the test cluster with, and
// `kubectl nodeos ...` run through the real kubectl with the build folder on its PATH.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "testcluster/test_cluster.hpp"

namespace plugin_test {

// The tests run the plugin through kubectl itself; without kubectl there is nothing to run.
class KubectlTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ship_test::program_in_path("kubectl")) GTEST_SKIP() << "kubectl is not installed";
    }
};

inline std::string node_json(const std::string& name, const std::string& state, const std::string& upversion,
                             const std::string& version) {
    return boost::json::serialize(boost::json::value{
        {"apiVersion", "upgrade.nodeos.dev/v1"},
        {"kind", "NodeInstance"},
        {"metadata", {{"name", name}}},
        {"spec",
         {{"hostname", name + ".example"}, {"status", state}, {"upversion", upversion}, {"version", version},
          {"upcount", 0}}},
    });
}

inline std::string nodeos_json(const std::string& name, const std::string& opstype, const std::string& osversion,
                               int concurrent) {
    return boost::json::serialize(boost::json::value{
        {"apiVersion", "upgrade.nodeos.dev/v1"},
        {"kind", "NodeOS"},
        {"metadata", {{"name", name}}},
        {"spec",
         {{"opstype", opstype}, {"osversion", osversion}, {"concurrent", concurrent}, {"downloadurl", "https://x/os"},
          {"checksum", "abc"}, {"cacert", ""}, {"clientcert", ""}, {"clientkey", "key"}}},
    });
}

// The environment kubectl runs in: the build folder first on PATH, the cluster's kubeconfig.
inline std::vector<std::string> plugin_environment(const testcluster::TestCluster& cluster) {
    const char* path = std::getenv("PATH");
    return {std::string("PATH=") + NODEOS_BIN_DIR + ":" + (path ? path : "/usr/bin:/bin"),
            "KUBECONFIG=" + cluster.kubeconfig_path(), "HOME=" + cluster.work_dir(), "NO_COLOR="};
}

// `kubectl nodeos <arguments>`; standard output and error together.
inline ship_test::CommandResult kubectl_nodeos(const testcluster::TestCluster& cluster,
                                               std::vector<std::string> arguments) {
    std::vector<std::string> argv{"kubectl", "nodeos"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ship_test::run_command(std::move(argv), plugin_environment(cluster));
}

// The same through a shell that throws standard error away (or standard output, `keep_stderr`).
inline ship_test::CommandResult kubectl_nodeos_one_stream(const testcluster::TestCluster& cluster,
                                                          const std::string& arguments, bool keep_stderr) {
    const std::string command = "kubectl nodeos " + arguments + (keep_stderr ? " 2>&1 >/dev/null" : " 2>/dev/null");
    return ship_test::run_command({"/bin/sh", "-c", command}, plugin_environment(cluster));
}

}  // namespace plugin_test
