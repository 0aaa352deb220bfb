// The real nodeos-operator binary against the test API server.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testcluster/operator_process.hpp"
#include "testcluster/test_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using testcluster::OperatorProcess;

// The operator with the test cluster's kubeconfig and nothing of the test's own environment.
OperatorProcess start_operator(const testcluster::TestCluster& cluster) {
    // The map is spelled out in full so that a developer's own kubeconfig or settings cannot steer
    // the operator. NO_COLOR keeps the output plain, which the text matches on whole line ends
    // below rely on.
    const std::map<std::string, std::string> environment{{"HOME", cluster.work_dir()},
                                                         {"KUBECONFIG", cluster.kubeconfig_path()},
                                                         {"NO_COLOR", "1"},
                                                         {"PATH", "/usr/bin:/bin"}};
    return OperatorProcess(cluster.binary_dir() + "/nodeos-operator", environment, cluster.work_dir());
}

// Version and upversion get the same value, so a node seeded idle at 1.0 looks like one that has
// finished its last change and still differs from a target of 2.0.
std::string node_json(const std::string& name, const std::string& state, const std::string& upversion) {
    return boost::json::serialize(boost::json::value{
        {"apiVersion", "upgrade.nodeos.dev/v1"},
        {"kind", "NodeInstance"},
        {"metadata", {{"name", name}}},
        {"spec",
         {{"hostname", name + ".example"}, {"status", state}, {"upversion", upversion}, {"version", upversion},
          {"upcount", 0}}},
    });
}

// The fixed name "roll" reappears in the expected log text as roll.<namespace>, so changing it
// here breaks the 403 test.
std::string nodeos_json(const std::string& opstype, const std::string& osversion, int concurrent) {
    return boost::json::serialize(boost::json::value{
        {"apiVersion", "upgrade.nodeos.dev/v1"},
        {"kind", "NodeOS"},
        {"metadata", {{"name", "roll"}}},
        {"spec",
         {{"opstype", opstype}, {"osversion", osversion}, {"concurrent", concurrent}, {"downloadurl", "https://x/os"},
          {"checksum", "abc"}, {"cacert", ""}, {"clientcert", ""}, {"clientkey", "key"}}},
    });
}

// Holds copies of the strings, so a view stays valid after the parsed list it came from is gone.
struct NodeView {
    std::string name;
    std::string state;
    std::string upversion;
};

// Takes one snapshot through the API. A missing member makes at() throw, which fails the test
// instead of yielding a half-filled view.
std::vector<NodeView> listed_nodes(testcluster::TestCluster& cluster, const std::string& ns) {
    std::vector<NodeView> nodes;
    const auto list = boost::json::parse(cluster.list("nodeinstances", ns));
    for (const auto& item : list.at("items").as_array()) {
        nodes.push_back({std::string(item.at("metadata").at("name").as_string()),
                         std::string(item.at("spec").at("status").as_string()),
                         std::string(item.at("spec").at("upversion").as_string())});
    }
    return nodes;
}

// A node agent: takes each node it finds updating, holds it a while as if it were installing,
// then reports it idle at its new version. Returns once every node is idle at `target`, or
// false when the operator ends or the time is up.
bool run_node_agent(testcluster::TestCluster& cluster, OperatorProcess& operator_process, const std::string& ns,
                    const std::string& target, std::chrono::seconds limit) {
    // Maps a node's name to the moment this agent first saw it updating; the entry is dropped once
    // the node is reported idle.
    std::map<std::string, Clock::time_point> seen_updating;
    const auto deadline = Clock::now() + limit;
    // A zero wait merely polls the process, so an operator that dies early ends the loop at once
    // instead of using up the whole limit.
    while (Clock::now() < deadline && !operator_process.wait_for_exit(0ms)) {
        bool all_done = true;
        for (const NodeView& node : listed_nodes(cluster, ns)) {
            // Judged on the listing taken before this pass patches anything, so the node patched
            // last is confirmed by a later pass reading it back.
            if (node.state != "idle" || node.upversion != target) all_done = false;
            if (node.state != "updating") continue;
            // try_emplace keeps an existing time, so repeated sightings do not restart the hold. A
            // node first seen at 0.0 s is passed over at 0.2 s and later, until a pass at 1 s or
            // more patches it.
            auto [entry, first_seen] = seen_updating.try_emplace(node.name, Clock::now());
            if (first_seen || Clock::now() - entry->second < 1s) continue;
            // Reports the version the operator wrote, not `target`. Had the operator written a
            // wrong one, the node would never count as done and the run would end in false. The
            // merge patch leaves upversion as it is.
            cluster.patch_merge("nodeinstances", ns, node.name,
                                R"({"spec":{"status":"idle","version":")" + node.upversion + R"("}})");
            seen_updating.erase(entry);
        }
        if (all_done) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// With 20 nodes, three at a time and at least one second each, some slot must serve seven nodes,
// so the run takes seven seconds or more of its 120.
TEST(OperatorEndToEndTest, rolls_an_update_over_twenty_nodes_with_never_more_than_three_updating) {
    auto cluster = testcluster::TestCluster::start();
    const std::string ns = "fleet";
    for (int i = 0; i < 20; ++i) {
        cluster.create("nodeinstances", ns, node_json(fmt::format("node-{:02}", i), "idle", "1.0"));
    }
    // The nodes are stored before the NodeOS, and the operator starts last, so its first count
    // already sees all twenty.
    cluster.create("nodeoss", ns, nodeos_json("update", "2.0", 3));

    OperatorProcess operator_process = start_operator(cluster);
    const bool finished = run_node_agent(cluster, operator_process, ns, "2.0", 120s);
    // Fetched before the assertion so that a failed rollout can show what the operator wrote; the
    // search for ERROR at the end uses the same lines.
    const auto output = operator_process.stdout_lines();
    ASSERT_TRUE(finished) << "the rollout did not finish; the operator wrote:\n"
                          << fmt::format("{}", fmt::join(output, "\n")) << "\nand on standard error:\n"
                          << operator_process.stderr_text();

    // Replay the server's own record of stored changes: the state of every node after each one.
    std::map<std::string, std::string> state_of;
    int most_updating = 0;
    int marks = 0;
    // Polling the list could miss a short moment with four nodes updating. The history holds each
    // stored change, so the peak found here is exact.
    for (const testcluster::HistoryEntry& change : cluster.history()) {
        if (change.resource != "nodeinstances" || change.namespace_name != ns) continue;
        const auto spec = boost::json::parse(change.object_json).at("spec");
        const std::string state(spec.at("status").as_string());
        // A deleted node must leave the map, or its last state would go on being counted.
        if (change.type == "DELETED") {
            state_of.erase(change.name);
            continue;
        }
        // Compares with the state before this change, so it has to run before the map is
        // overwritten. Idle to updating counts as a mark, while a second write to a node already
        // updating does not. A node seen for the first time reads as an empty state.
        if (state == "updating" && state_of[change.name] != "updating") ++marks;
        state_of[change.name] = state;
        int updating = 0;
        for (const auto& [name, node_state] : state_of) updating += node_state == "updating" ? 1 : 0;
        most_updating = std::max(most_updating, updating);
    }
    // Equality also proves that the operator reaches the limit; a rollout that went one node at a
    // time would fail here.
    EXPECT_EQ(most_updating, 3);
    EXPECT_EQ(marks, 20) << "each node is marked exactly once";
    for (const NodeView& node : listed_nodes(cluster, ns)) {
        EXPECT_EQ(node.upversion, "2.0") << node.name;
        EXPECT_EQ(node.state, "idle") << node.name;
    }
    for (const std::string& line : output) EXPECT_THAT(line, ::testing::Not(HasSubstr("ERROR"))) << line;
}

TEST(OperatorEndToEndTest, idle_nodes_with_updating_and_rolling_back_ones_end_the_operator_with_status_one) {
    auto cluster = testcluster::TestCluster::start();
    cluster.create("nodeinstances", "mixed", node_json("i", "idle", "1.0"));
    cluster.create("nodeinstances", "mixed", node_json("u", "updating", "2.0"));
    cluster.create("nodeinstances", "mixed", node_json("r", "rollback", "0.9"));
    // All three states are in place before the operator starts. Without the idle node it would
    // requeue, and without either of the others there would be no mix to stop on.
    cluster.create("nodeoss", "mixed", nodeos_json("update", "2.0", 3));

    OperatorProcess operator_process = start_operator(cluster);

    EXPECT_EQ(operator_process.wait_for_exit_code(30s), 1);
    const auto output = operator_process.stdout_lines();
    ASSERT_FALSE(output.empty());
    EXPECT_THAT(output.back(), HasSubstr(" ERROR "));
    // Must be the last line of the output, which shows that the message got out before the process
    // ended and that nothing was logged after it.
    EXPECT_THAT(output.back(),
                ::testing::EndsWith("up_manager::controller: Both updating and rollback nodes present. Exiting..."));
    // Only the idle node could have been marked, so it is the one whose state is checked.
    for (const NodeView& node : listed_nodes(cluster, "mixed")) {
        if (node.name == "i") {
            EXPECT_EQ(node.state, "idle") << "nothing is patched";
        }
    }
}

TEST(OperatorEndToEndTest, a_count_refused_with_403_is_logged_by_count_error_policy_and_entry_in_that_order) {
    auto cluster = testcluster::TestCluster::start();
    cluster.create("nodeinstances", "locked", node_json("i", "idle", "1.0"));
    cluster.create("nodeoss", "locked", nodeos_json("update", "2.0", 1));
    // The fault answers one request on exactly this path and is then used up. Later counts
    // succeed, so the lines looked for below stem from a single failure.
    cluster.add_fault(R"({"method":"GET","path":")" + testcluster::collection_path("nodeinstances", "locked") +
                      R"(","match":"exact","count":1,"status":403,"reason":"Forbidden","message":"no list for you"})");

    OperatorProcess operator_process = start_operator(cluster);
    std::vector<std::string> output;
    const auto deadline = Clock::now() + 30s;
    auto failed_outcome = output.end();
    while (Clock::now() < deadline) {
        // Replacing the vector invalidates the iterator from the round before, so the search right
        // after it must set failed_outcome anew. On a timeout it is left at the end of the latest
        // output, as the assertion expects.
        output = operator_process.stdout_lines();
        failed_outcome = std::find_if(output.begin(), output.end(), [](const std::string& line) {
            return line.find("operator manager reconcile failed: ") != std::string::npos;
        });
        if (failed_outcome != output.end()) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(failed_outcome, output.end()) << "no failed outcome within 30 s";
    // The two lines before the match are read by position below, so they must exist.
    ASSERT_GE(failed_outcome - output.begin(), 2);

    const std::string api_error =
        R"(ApiError: no list for you: Forbidden (ErrorStatus { status: "Failure", message: "no list for you", )"
        R"(reason: "Forbidden", code: 403 }))";
    // Both earlier lines carry the span naming the object being reconciled. In the outcome line
    // the level is followed directly by the target, with no span between them.
    for (auto line = failed_outcome - 2; line != failed_outcome; ++line) {
        EXPECT_THAT(*line, HasSubstr(" ERROR reconciling object{object.ref=NodeOS.v1.upgrade.nodeos.dev/roll.locked "));
    }
    EXPECT_THAT(*(failed_outcome - 2),
                ::testing::EndsWith("up_manager::controller: Failed to count idle nodes: " + api_error));
    EXPECT_THAT(*(failed_outcome - 1),
                ::testing::EndsWith("up_manager::controller: Reconcile error:Failed to count nodes: " + api_error));
    EXPECT_THAT(*failed_outcome, HasSubstr(" ERROR up_manager: operator manager reconcile failed: "));
    // The API error is held as text inside CountNodesError, so its debug form is quoted a second
    // time and each inner quote shows up with a backslash.
    EXPECT_THAT(*failed_outcome, HasSubstr("CountNodesError(\"ApiError: no list for you: Forbidden (ErrorStatus { "
                                           "status: \\\"Failure\\\""));
}

}  // namespace
