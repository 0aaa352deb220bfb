// The demo program against the test API server, and the whole demo script against this build.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "testcluster/test_cluster.hpp"

namespace demo {
namespace {

using namespace std::chrono_literals;
using ship_test::run_command;

// Returned by value because the parsed document is a temporary: a reference into it would dangle
// after this statement. An answer without items throws and so fails the test.
boost::json::array items(const std::string& list_json) { return boost::json::parse(list_json).at("items").as_array(); }

// Whether a line of the output starts with `prefix` and holds `fragment`.
bool has_line(const std::string& output, const std::string& prefix, const std::string& fragment) {
    for (std::size_t start = 0; start < output.size();) {
        // find gives npos for a last line without a newline, and min turns that into the end of
        // the output. That line is still examined, and the next start lies past the end, which
        // stops the loop.
        const std::size_t end = std::min(output.find('\n', start), output.size());
        const std::string_view line(output.data() + start, end - start);
        // Both must be on the same line: the agents' output is mixed together, so a fragment found
        // elsewhere could belong to another node.
        if (line.starts_with(prefix) && line.find(fragment) != std::string_view::npos) return true;
        start = end + 1;
    }
    return false;
}

// Nodes belong to no namespace, hence the empty second argument. A Node without a boot ID throws
// here instead of giving an empty string.
std::string boot_id(testcluster::TestCluster& cluster, const std::string& node) {
    return std::string(
        boost::json::parse(cluster.get("nodes", "", node)).at("status").at("nodeInfo").at("bootID").as_string());
}

// GoogleTest builds a new fixture object for each TEST_F, so the cluster member is started once
// per test and ends with it.
class DemoProgram : public ::testing::Test {
protected:
    ship_test::CommandResult demo_agent(std::vector<std::string> arguments) {
        // The program's path goes in front, so callers write only the subcommand and its options;
        // KUBECONFIG points it at this fixture's cluster.
        arguments.insert(arguments.begin(), testcluster::TestCluster::binary_path("nodeos-demo-agent"));
        return run_command(std::move(arguments), {"KUBECONFIG=" + cluster.kubeconfig_path()}, 30s);
    }

    // A NodeInstance as an agent registers it.
    void register_node(const std::string& name, const std::string& version) {
        // The version is used for both upversion and version, so the node is idle with no work
        // pending. The JSON is joined from plain text without escaping, so names and versions must
        // hold no quotes or backslashes.
        cluster.create("nodeinstances", "lab",
                       R"({"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance","metadata":{"name":")" + name +
                           R"("},"spec":{"hostname":")" + name + R"(","status":"idle","upversion":")" + version +
                           R"(","version":")" + version + R"(","upcount":0}})");
    }

    std::string write_file(const std::string& name, const std::string& text) {
        const std::string path = cluster.work_dir() + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the text is
        // written out before the program is given the path.
        std::ofstream(path) << text;
        return path;
    }

    testcluster::TestCluster cluster = testcluster::TestCluster::start();
};

TEST_F(DemoProgram, seed_waits_for_the_agents_then_creates_the_nodeos_with_the_image_files) {
    // No node is registered yet, so the one-second wait has to run out.
    const auto early = demo_agent({"seed", "--namespace", "lab", "--nodes", "2", "--wait", "1"});
    EXPECT_EQ(early.exit_status, 1);
    EXPECT_NE(early.output.find("only 0 of 2 NodeInstance objects registered within 1s"), std::string::npos)
        << early.output;
    EXPECT_EQ(items(cluster.list("nodeoss", "lab")).size(), 0u) << "no NodeOS before the agents are there";

    register_node("node-01", "1.0");
    register_node("node-02", "1.0");
    // Sixty-four hex digits, the length of a SHA-256 checksum. No agent runs in this test, so the
    // image is never fetched and the value only has to arrive in the spec unchanged.
    const std::string checksum(64, 'c');
    const auto seeded = demo_agent(
        {"seed", "--namespace", "lab", "--nodes", "2", "--image-url", "https://127.0.0.1:1/os.img", "--checksum",
         checksum, "--ca-file", write_file("ca.pem", "CA PEM\n"), "--client-cert-file",
         write_file("client.pem", "CERT PEM\n"), "--client-key-file", write_file("client.key", "KEY PEM\n")});
    ASSERT_EQ(seeded.exit_status, 0) << seeded.output;
    EXPECT_NE(seeded.output.find("2 NodeInstance objects registered by their agents in namespace lab (idle at 1.0: 2)"),
              std::string::npos)
        << seeded.output;
    const boost::json::array nodeoss = items(cluster.list("nodeoss", "lab"));
    ASSERT_EQ(nodeoss.size(), 1u);
    const boost::json::value& spec = nodeoss[0].at("spec");
    // --to was left out, so this is the command line's default version.
    EXPECT_EQ(spec.at("osversion"), "2.0");
    EXPECT_EQ(spec.at("downloadurl"), "https://127.0.0.1:1/os.img");
    EXPECT_EQ(spec.at("checksum"), boost::json::value(checksum));
    // The spec holds the files' contents, not their paths, down to the final newline.
    EXPECT_EQ(spec.at("cacert"), "CA PEM\n");
    EXPECT_EQ(spec.at("clientcert"), "CERT PEM\n");
    EXPECT_EQ(spec.at("clientkey"), "KEY PEM\n");

    // Both nodes are registered by now, so the wait is no reason to fail; the message checked
    // below ties the exit status to the unreadable file.
    const auto unreadable =
        demo_agent({"seed", "--namespace", "lab", "--nodes", "2", "--ca-file", "/nonexistent/ca.pem"});
    EXPECT_EQ(unreadable.exit_status, 1);
    EXPECT_NE(unreadable.output.find("cannot read /nonexistent/ca.pem"), std::string::npos) << unreadable.output;
}

TEST_F(DemoProgram, workloads_give_a_drain_ready_nodes_and_a_budget_that_allows_one_eviction) {
    const auto made = demo_agent({"workloads", "--namespace", "shop", "--nodes", "3"});
    ASSERT_EQ(made.exit_status, 0) << made.output;

    std::set<std::string> nodes;
    for (const auto& node : items(cluster.list("nodes", ""))) {
        nodes.insert(std::string(node.at("metadata").at("name").as_string()));
        // The boot patch writes a conditions array with a single entry, so Ready is at index 0.
        const auto& ready = node.at("status").at("conditions").at(0);
        EXPECT_EQ(ready.at("type"), "Ready");
        EXPECT_EQ(ready.at("status"), "True");
        EXPECT_FALSE(node.at("status").at("nodeInfo").at("bootID").as_string().empty());
    }
    EXPECT_EQ(nodes, (std::set<std::string>{"node-01", "node-02", "node-03"}));
    const boost::json::array pods = items(cluster.list("pods", "shop"));
    // Three DaemonSet pods plus two web pods: of the web nodes 1, 2, 6 and 10, only the first two
    // exist in a setup of three.
    EXPECT_EQ(pods.size(), 5u) << "a DaemonSet pod on each node and web pods on node-01 and node-02";
    for (const auto& pod : pods) EXPECT_EQ(pod.at("status").at("phase"), "Running");
    const boost::json::array budgets = items(cluster.list("poddisruptionbudgets", "shop"));
    ASSERT_EQ(budgets.size(), 1u);
    // The program sends only the budget's spec, so these figures are worked out in the cluster.
    // With two healthy pods and maxUnavailable 1, one must stay, which leaves 2 - 1 = 1 disruption
    // allowed.
    EXPECT_EQ(budgets[0].at("status").at("currentHealthy"), 2);
    EXPECT_EQ(budgets[0].at("status").at("disruptionsAllowed"), 1);

    // A boot as the kubelet reports it: a boot ID the node has not had before.
    const std::string before = boot_id(cluster, "node-02");
    // Asserted, because comparing boot IDs means nothing if the boot was not written.
    ASSERT_EQ(demo_agent({"boot", "--node", "node-02"}).exit_status, 0);
    EXPECT_NE(boot_id(cluster, "node-02"), before);
    // boot patches a Node and does not create one, so an unknown name is an error.
    EXPECT_EQ(demo_agent({"boot", "--node", "node-99"}).exit_status, 1);
}

TEST_F(DemoProgram, view_ends_when_every_node_is_idle_at_the_target_or_at_its_timeout) {
    // One node starts behind and one is already at the target, which gives the 1/2 expected below.
    register_node("node-01", "1.0");
    register_node("node-02", "2.0");
    ASSERT_EQ(demo_agent({"seed", "--namespace", "lab", "--nodes", "2"}).exit_status, 0);

    // Nothing in this test moves node-01 forward, so the view can only end by its timeout. The 200
    // ms poll gives it several rounds before that.
    const auto waiting = demo_agent({"view", "--namespace", "lab", "--timeout", "1", "--poll-ms", "200"});
    EXPECT_EQ(waiting.exit_status, 1);
    EXPECT_NE(waiting.output.find("| idle 1.0: 1 | idle 2.0: 1"), std::string::npos) << waiting.output;
    EXPECT_NE(waiting.output.find("rollout not complete after 1s: 1/2 nodes at 2.0"), std::string::npos)
        << waiting.output;

    // Stands in for an agent finishing its work. The status was "idle" from the registration and
    // the patch leaves it so, which makes version and upversion the only fields to change.
    cluster.patch_merge("nodeinstances", "lab", "node-01", R"({"spec":{"upversion":"2.0","version":"2.0"}})");
    const auto done = demo_agent({"view", "--namespace", "lab", "--timeout", "10", "--poll-ms", "200"});
    EXPECT_EQ(done.exit_status, 0) << done.output;
    // The verdict must be the last line: the view prints the progress of its final round first and
    // returns right after the completion line.
    EXPECT_TRUE(done.output.ends_with("rollout complete: 2/2 nodes at 2.0\n")) << done.output;
}

// The whole demo, as `make demo` runs it after the build.
TEST(DemoScript, real_agents_roll_out_twelve_nodes_three_at_a_time_and_nothing_is_left_running) {
    const auto started = std::chrono::steady_clock::now();
    ship_test::ChildProcess script({std::string(NODEOS_SOURCE_DIR) + "/scripts/demo.sh", NODEOS_BINARY_DIR});
    const auto status = script.wait_for_exit(120s);
    const std::string& output = script.output();
    // An empty status means the script had not ended within the limit, so this has to hold before
    // the status is dereferenced.
    ASSERT_TRUE(status.has_value()) << "the demo ran past two minutes:\n" << output;
    EXPECT_EQ(*status, 0) << output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
    // Asks about the whole process group, since the script itself has ended and only what it
    // started in the background could still be running.
    EXPECT_TRUE(script.group_ends_within(2s)) << "the demo left processes running";
    EXPECT_TRUE(output.ends_with("rollout complete: 12/12 nodes at 2.0\n")) << output;
    EXPECT_NE(output.find("[operator] "), std::string::npos);
    // The plugin's view of the finished rollout, just before the verdict.
    EXPECT_TRUE(std::regex_search(output, std::regex(R"(rollout-to-2-0 +update +2\.0 +3 +12/12 .*100%)"))) << output;

    // Every agent went through the steps itself: the download over HTTPS with its check, the
    // installer, the drain, the reboot and the boot check.
    for (int index = 1; index <= 12; ++index) {
        // Padded like the node names, and with the closing bracket, so the prefix fits the lines
        // of exactly one agent.
        const std::string node = fmt::format("[node-{:02}] ", index);
        SCOPED_TRACE(node);
        // Each step is searched for by itself: this shows that every agent printed it, not in
        // which order.
        for (const std::string step :
             {"registered NodeInstance demo/", "downloading 2.0 from https://127.0.0.1:",
              "downloaded and verified 2.0 (sha256 ", "signature by key ", "installer: installing 2.0", "cordoned node",
              "leaving DaemonSet and mirror pods", "reboot: rebooting into 2.0", "rebooted: the kubelet starts",
              "is back: Ready with boot ID", "uncordoned node", "done: idle at 2.0"}) {
            EXPECT_TRUE(has_line(output, node, step)) << step;
        }
    }
    // node-01 carries a web pod, so its drain has something to evict. A node such as node-03 has
    // only its DaemonSet pod, which a drain leaves in place, so this line is not asked of every
    // agent.
    EXPECT_TRUE(has_line(output, "[node-01] ", "evicting pod demo/web-")) << output;

    // The progress view never shows more nodes updating than the NodeOS allows.
    const std::regex updating(R"(\| updating [^:]+: (\d+))");
    // Counts the matches, so that the limit below cannot pass merely because no progress line was
    // found.
    int views = 0;
    // The iterator keeps pointing into output and at the regex, so both have to outlive the loop,
    // as they do here.
    for (auto match = std::sregex_iterator(output.begin(), output.end(), updating); match != std::sregex_iterator();
         ++match) {
        ++views;
        // The captured group is the number after the version: "| updating 2.0: 3" gives 3, which
        // is still allowed, and 4 would fail.
        EXPECT_LE(std::stoi((*match)[1]), 3) << match->str();
    }
    EXPECT_GT(views, 0) << output;
    // The view's closing line begins with "rollout complete" itself, so the NodeOS prefix makes
    // this a separate report of the same result.
    EXPECT_TRUE(has_line(output, "NodeOS demo/rollout-to-2-0: ", "rollout complete: 12/12 nodes at 2.0")) << output;
}

// A node whose installer always fails, and a node that trusts another key than the one that
// signed the image: its agent holds it failed, and the plugin's wait ends the demo.
TEST(DemoScript, a_failed_node_is_held_and_wait_ends_the_demo_with_its_exit_status) {
    // variable is the environment assignment that causes the fault, agent_line and phase are what
    // the agent and the closing error print, and upcount is the number expected in the node's
    // table row.
    struct Row {
        std::string variable;
        std::string agent_line;
        std::string phase;
        int upcount;
    };
    // The two faults differ in how often they are tried: a failing installer gets three attempts,
    // while an image without a trusted signature is given up after one. upcount follows the
    // attempts, 3 and 1.
    const std::vector<Row> rows{
        {"NODEOS_DEMO_BROKEN_NODE=node-02", "failed for good after 3 attempt(s)", "Failed: installer exited with status 1", 3},
        {"NODEOS_DEMO_UNSIGNED_NODE=node-02", "failed for good after 1 attempt(s)",
         "Failed: image 2.0: no signature by a trusted key", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variable);
        ship_test::ChildProcess script({std::string(NODEOS_SOURCE_DIR) + "/scripts/demo.sh", NODEOS_BINARY_DIR},
                                       {row.variable});
        const auto status = script.wait_for_exit(120s);
        const std::string& output = script.output();
        ASSERT_TRUE(status.has_value()) << "the demo ran past two minutes:\n" << output;
        // The exact status matters: 4 tells a failed node apart from a script that broke for
        // another reason.
        EXPECT_EQ(*status, 4) << output;
        EXPECT_TRUE(script.group_ends_within(2s)) << "the demo left processes running";
        // The same failure is checked from two sides, first in the agent's own output and then in
        // the error that ends the demo.
        EXPECT_TRUE(has_line(output, "[node-02] ", row.agent_line)) << output;
        EXPECT_TRUE(has_line(output, "error: NodeInstance demo/node-02 failed: ", row.phase)) << output;
        // How many of the twelve nodes are done when the wait ends depends on timing, so that
        // number is left open while the ones around it are fixed.
        EXPECT_TRUE(std::regex_search(output, std::regex(R"(rollout-to-2-0 +update +2\.0 +3 +\d+/12 +1 )"))) << output;
        // The newline in front ties the match to a table row, as the agent's own lines start with
        // a bracket. The space after upcount keeps an expected 1 from matching 10 or more.
        EXPECT_TRUE(std::regex_search(
            output, std::regex(R"(\nnode-02 +failed \(updating\) +1\.0 -> 2\.0 +)" + std::to_string(row.upcount) + " ")))
            << output;
    }
}

}  // namespace
}  // namespace demo
