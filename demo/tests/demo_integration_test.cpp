// The demo program against the test API server, and the whole demo script against this build.
#include <regex>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "testcluster/test_cluster.hpp"

namespace demo {
namespace {

using namespace std::chrono_literals;
using ship_test::run_command;

const std::string bin_dir = std::string(NODEOS_BINARY_DIR) + "/bin";

boost::json::array items(const std::string& list_json) {
    return boost::json::parse(list_json).at("items").as_array();
}

class DemoAgent : public ::testing::Test {
protected:
    ship_test::CommandResult agent(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), bin_dir + "/nodeos-demo-agent");
        return run_command(std::move(arguments), {"KUBECONFIG=" + cluster.kubeconfig_path()}, 30s);
    }

    testcluster::TestCluster cluster = testcluster::TestCluster::start();
};

TEST_F(DemoAgent, seeds_idle_nodes_and_a_nodeos_then_finishes_every_marked_node) {
    const auto seeded = agent({"seed", "--namespace", "lab", "--nodes", "4", "--from", "1.0", "--to", "2.0"});
    ASSERT_EQ(seeded.exit_status, 0) << seeded.output;

    const boost::json::array nodeoss = items(cluster.list("nodeoss", "lab"));
    ASSERT_EQ(nodeoss.size(), 1u);
    EXPECT_EQ(nodeoss[0].at("spec").at("opstype"), "update");
    EXPECT_EQ(nodeoss[0].at("spec").at("osversion"), "2.0");
    EXPECT_EQ(nodeoss[0].at("spec").at("concurrent"), 3);
    const boost::json::array nodes = items(cluster.list("nodeinstances", "lab"));
    ASSERT_EQ(nodes.size(), 4u);
    for (const auto& node : nodes) {
        const std::string name(node.at("metadata").at("name").as_string());
        EXPECT_EQ(node.at("spec").at("status"), "idle") << name;
        EXPECT_EQ(node.at("spec").at("version"), "1.0") << name;
        EXPECT_EQ(node.at("spec").at("upversion"), "1.0") << name;
        // Mark it as the operator would; the agent should finish it.
        cluster.patch_merge("nodeinstances", "lab", name, R"({"spec":{"status":"updating","upversion":"2.0","upcount":0}})");
    }
    cluster.clear_requests();

    const auto ran = agent({"run", "--namespace", "lab", "--work-seconds", "1", "--poll-ms", "200", "--timeout", "20"});
    EXPECT_EQ(ran.exit_status, 0) << ran.output;
    EXPECT_NE(ran.output.find("[agent] node-03 finished updating: idle at 2.0"), std::string::npos) << ran.output;
    EXPECT_TRUE(ran.output.ends_with("rollout complete: 4/4 nodes at 2.0\n")) << ran.output;
    for (const auto& node : items(cluster.list("nodeinstances", "lab"))) {
        EXPECT_EQ(node.at("spec").at("status"), "idle");
        EXPECT_EQ(node.at("spec").at("version"), "2.0");
        EXPECT_EQ(node.at("spec").at("upcount"), 0) << "the agent touches only status and version";
    }
    int patches = 0;
    for (const auto& request : cluster.requests()) {
        if (request.method != "PATCH") continue;
        ++patches;
        EXPECT_EQ(boost::json::parse(request.body), boost::json::parse(R"({"spec":{"status":"idle","version":"2.0"}})"));
    }
    EXPECT_EQ(patches, 4);
}

TEST_F(DemoAgent, gives_up_when_the_rollout_does_not_complete_in_time) {
    ASSERT_EQ(agent({"seed", "--nodes", "2"}).exit_status, 0);
    const auto ran = agent({"run", "--timeout", "1", "--poll-ms", "200"});
    EXPECT_EQ(ran.exit_status, 1);
    EXPECT_NE(ran.output.find("rollout not complete after 1s: 0/2 nodes at 2.0"), std::string::npos) << ran.output;
}

// The whole demo, as `make demo` runs it after the build.
TEST(DemoScript, rolls_out_twelve_nodes_three_at_a_time_and_leaves_nothing_running) {
    const auto started = std::chrono::steady_clock::now();
    ship_test::ChildProcess script({std::string(NODEOS_SOURCE_DIR) + "/scripts/demo.sh", NODEOS_BINARY_DIR});
    const auto status = script.wait_for_exit(120s);
    const std::string& output = script.output();
    ASSERT_TRUE(status.has_value()) << "the demo ran past two minutes:\n" << output;
    EXPECT_EQ(*status, 0) << output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
    EXPECT_TRUE(script.group_ends_within(2s)) << "the demo left processes running";
    EXPECT_TRUE(output.ends_with("rollout complete: 12/12 nodes at 2.0\n")) << output;
    EXPECT_NE(output.find("[operator] "), std::string::npos);
    // The plugin's view of the finished rollout, just before the verdict.
    EXPECT_TRUE(std::regex_search(output, std::regex(R"(rollout-to-2-0 +update +2\.0 +3 +12/12 .*100%)"))) << output;

    // The progress view never shows more nodes updating than the NodeOS allows.
    const std::regex updating(R"(\| updating [^:]+: (\d+))");
    int views = 0;
    for (auto match = std::sregex_iterator(output.begin(), output.end(), updating); match != std::sregex_iterator();
         ++match) {
        ++views;
        EXPECT_LE(std::stoi((*match)[1]), 3) << match->str();
    }
    EXPECT_GT(views, 0) << output;
}

}  // namespace
}  // namespace demo
