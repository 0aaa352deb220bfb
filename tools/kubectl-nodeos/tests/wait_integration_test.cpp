// `kubectl nodeos wait` against the test API server: each way a rollout can end, and watches
// that the server ends or expires while the plugin waits.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <strings.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin_support.hpp"

namespace {

using namespace std::chrono_literals;
using PluginWaitTest = plugin_test::KubectlTest;
using ::testing::HasSubstr;
using ::testing::Not;
using plugin_test::node_json;
using plugin_test::nodeos_json;
using testcluster::TestCluster;

const std::string plugin = std::string(NODEOS_BIN_DIR) + "/kubectl-nodeos";

void set_phase(TestCluster& cluster, const std::string& ns, const std::string& name, const std::string& phase) {
    const auto answer = cluster.request("PATCH", testcluster::object_path("nodeinstances", ns, name) + "/status",
                                        fmt::format(R"({{"status":{{"phase":"{}"}}}})", phase),
                                        "application/merge-patch+json");
    ASSERT_EQ(answer.status, 200u) << answer.body;
}

// An update to 2.0 half done: n1 is done, n2 is in work.
void seed_half_done(TestCluster& cluster, const std::string& ns) {
    cluster.create("nodeoss", ns, nodeos_json("web", "update", "2.0", 2));
    cluster.create("nodeinstances", ns, node_json("n1", "idle", "2.0", "2.0"));
    cluster.create("nodeinstances", ns, node_json("n2", "updating", "2.0", "1.0"));
}

void finish_n2(TestCluster& cluster, const std::string& ns) {
    cluster.patch_merge("nodeinstances", ns, "n2", R"({"spec":{"status":"idle","version":"2.0"}})");
}

bool from_plugin(const testcluster::RecordedRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (strcasecmp(name.c_str(), "User-Agent") == 0) return value.starts_with("kubectl-nodeos/");
    }
    return false;
}

// The requests the plugin made for the namespace's nodes: lists and watches.
struct NodeRequests {
    int lists = 0;
    int watches = 0;
};
NodeRequests node_requests(TestCluster& cluster, const std::string& ns) {
    NodeRequests counted;
    const std::string path = testcluster::collection_path("nodeinstances", ns);
    for (const auto& request : cluster.requests()) {
        if (!from_plugin(request) || !request.target.starts_with(path)) continue;
        ++(request.target.find("watch=true") == std::string::npos ? counted.lists : counted.watches);
    }
    return counted;
}

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

struct WaitRow {
    std::string ns;  // also the row's name
    std::function<void(TestCluster&, const std::string&)> seed;
    std::vector<std::string> flags;
    // Done once the first figures are out; none: the wait ends by itself.
    std::function<void(TestCluster&, const std::string&)> while_waiting;
    int exit_status;
    std::vector<std::string> output_parts;
    bool through_kubectl = false;
};

TEST_F(PluginWaitTest, ends_with_the_status_of_the_rollout_and_rides_out_watches_that_end) {
    auto cluster = TestCluster::start({.extra_args = testcluster::loose_crd_args()});
    const std::vector<WaitRow> rows{
        {"completes-while-waiting", seed_half_done, {},
         [](TestCluster& c, const std::string& ns) {
             set_phase(c, ns, "n2", "Rebooting into 2.0");
             finish_n2(c, ns);
         },
         0,
         {"NodeOS completes-while-waiting/web: 1/2 nodes at 2.0 (idle 1, updating 1, rollback 0, other 0, failed 0)\n",
          "NodeOS completes-while-waiting/web: rollout complete: 2/2 nodes at 2.0\n"}},
        {"already-complete",
         [](TestCluster& c, const std::string& ns) {
             c.create("nodeoss", ns, nodeos_json("web", "rollback", "1.0", 1));
             c.create("nodeinstances", ns, node_json("n1", "idle", "1.0", "1.0"));
         },
         {}, nullptr, 0, {"NodeOS already-complete/web: rollout complete: 1/1 nodes at 1.0\n"}},
        {"agent-gives-up", seed_half_done, {},
         [](TestCluster& c, const std::string& ns) { set_phase(c, ns, "n2", "Failed: checksum mismatch"); }, 4,
         {"NodeOS agent-gives-up/web: rollout failed: 1/2 nodes at 2.0 (idle 1, updating 1, rollback 0, other 0, failed 1)",
          "error: NodeInstance agent-gives-up/n2 failed: marked \"updating\", phase \"Failed: checksum mismatch\"\n"},
         true},
        {"left-idle",
         [](TestCluster& c, const std::string& ns) {
             seed_half_done(c, ns);
             c.create("nodeinstances", ns, node_json("n3", "idle", "2.0", "1.0"));
             set_phase(c, ns, "n3", "Done: 1.0");
         },
         {}, nullptr, 4,
         {"error: NodeInstance left-idle/n3 failed: idle with upversion 2.0 but version 1.0, which the operator never "
          "moves again, phase \"Done: 1.0\"\n"}},
        {"operator-exits",
         [](TestCluster& c, const std::string& ns) {
             c.create("nodeoss", ns, nodeos_json("web", "update", "2.0", 3));
             c.create("nodeinstances", ns, node_json("i", "idle", "1.0", "1.0"));
             c.create("nodeinstances", ns, node_json("u", "updating", "2.0", "1.0"));
             c.create("nodeinstances", ns, node_json("r", "rollback", "0.9", "1.0"));
         },
         {}, nullptr, 3,
         {"error: 1 updating and 1 rollback nodes together: the operator's next run ends the whole process with exit "
          "status 1\n"}},
        {"unreadable-node",
         [](TestCluster& c, const std::string& ns) {
             seed_half_done(c, ns);
             c.create("nodeinstances", ns, R"({"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance",
                 "metadata":{"name":"bad"},"spec":{"hostname":"h","status":"idle","upversion":"1.0","version":"1.0"}})");
         },
         {}, nullptr, 3,
         {"error: NodeInstance unreadable-node/bad cannot be read: missing field `upcount` at line 1 column ",
          "; every run in namespace unreadable-node fails until it is mended\n"}},
        {"times-out", seed_half_done, {"--timeout", "2s"}, nullptr, 5,
         {"NodeOS times-out/web: rollout not complete after 2s: 1/2 nodes at 2.0 (idle 1, updating 1,",
          "error: timed out waiting for the rollout of NodeOS times-out/web\n"}},
        {"checks-once", seed_half_done, {"--timeout=0"}, nullptr, 5,
         {"NodeOS checks-once/web: rollout not complete: 1/2 nodes at 2.0"}},
        {"not-found", [](TestCluster&, const std::string&) {}, {}, nullptr, 1,
         {"error: nodeoss.upgrade.nodeos.dev \"web\" not found\n"}},
        // The change comes once the plugin has gone on after the end of its watch. The watches
        // are closed until that shows, as the first may not be open yet when the figures are out.
        {"watch-closed", seed_half_done, {},
         [](TestCluster& c, const std::string& ns) {
             EXPECT_TRUE(eventually([&] { return node_requests(c, ns).watches >= 2 || (c.close_watches(), false); }));
             finish_n2(c, ns);
         },
         0, {"rollout complete: 2/2 nodes at 2.0\n"}},
        {"watch-expired", seed_half_done, {},
         [](TestCluster& c, const std::string& ns) {
             c.create("nodeoss", "elsewhere", nodeos_json("moves-the-version-on", "update", "2.0", 1));
             c.compact();
             EXPECT_TRUE(eventually([&] { return node_requests(c, ns).lists >= 2 || (c.close_watches(), false); }));
             finish_n2(c, ns);
         },
         0, {"rollout complete: 2/2 nodes at 2.0\n"}},
    };
    std::map<std::string, std::string> outputs;
    for (const WaitRow& row : rows) {
        SCOPED_TRACE(row.ns);
        row.seed(cluster, row.ns);
        std::vector<std::string> argv{plugin};
        if (row.through_kubectl) argv = {"kubectl", "nodeos"};
        for (const std::string& part : {std::string("wait"), std::string("web"), std::string("-n"), row.ns}) {
            argv.push_back(part);
        }
        argv.insert(argv.end(), row.flags.begin(), row.flags.end());
        ship_test::ChildProcess waiting(argv, plugin_test::plugin_environment(cluster));
        if (row.while_waiting) {
            ASSERT_TRUE(waiting.wait_for_output("nodes at", 20s)) << waiting.output();
            row.while_waiting(cluster, row.ns);
        }
        const auto status = waiting.wait_for_exit(30s);
        ASSERT_TRUE(status) << waiting.output();
        EXPECT_EQ(*status, row.exit_status) << waiting.output();
        for (const std::string& part : row.output_parts) EXPECT_THAT(waiting.output(), HasSubstr(part));
        outputs[row.ns] = waiting.output();
    }

    // One line per change of the figures: the phase the agent writes changes none of them.
    const std::string& completed = outputs.at("completes-while-waiting");
    const std::string progress = "NodeOS completes-while-waiting/web: 1/2";
    EXPECT_EQ(completed.find(progress), completed.rfind(progress)) << completed;
    // A watch that ends is resumed from its version, without a new list.
    EXPECT_EQ(node_requests(cluster, "watch-closed").lists, 1);
    for (const auto& request : cluster.requests()) {
        if (from_plugin(request)) {
            EXPECT_EQ(request.method, "GET") << request.target << ": the plugin never writes";
        }
    }
}

TEST_F(PluginWaitTest, json_gives_the_final_figures_and_names_the_failed_nodes) {
    auto cluster = TestCluster::start();
    seed_half_done(cluster, "prod");
    cluster.create("nodeinstances", "prod", node_json("n3", "idle", "2.0", "1.0"));
    const auto answer = ship_test::run_command({"/bin/sh", "-c", plugin + " wait web -n prod -o json 2>/dev/null"},
                                               plugin_test::plugin_environment(cluster));
    EXPECT_EQ(answer.exit_status, 4) << answer.output;
    const auto json = boost::json::parse(answer.output).as_object();
    EXPECT_EQ(json.at("result").as_string(), "failed");
    EXPECT_EQ(json.at("target").as_string(), "2.0");
    EXPECT_EQ(json.at("nodes").at("total").as_int64(), 3);
    EXPECT_EQ(json.at("nodes").at("atTarget").as_int64(), 1);
    EXPECT_EQ(json.at("nodes").at("failed").as_int64(), 1);
    const auto& failed = json.at("failedNodes").as_array();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("name").as_string(), "n3");
    EXPECT_EQ(failed[0].at("version").as_string(), "1.0");
    EXPECT_THAT(answer.output, Not(HasSubstr("error:")));
}

}  // namespace
