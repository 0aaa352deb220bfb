// The kinds of a node agent's drain over time and under load: what the history and the request
// log record of them, pods held Terminating and removed later, budgets under parallel evictions,
// the disruption controller lagging, and a restart with all of them in the state folder.
#include "test_support.hpp"
#include "testcluster/test_cluster.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace testcluster {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Makes two writes, the creation and then the Running and Ready status, so each pod appears in the
// history as ADDED followed by MODIFIED.
void ready_pod(TestCluster& cluster, std::string_view ns, std::string_view name, std::string_view node = "node-1") {
    cluster.create("pods", ns, pod_json(name, node));
    cluster.set_pod_status(ns, name, "Running", true);
}

// Reads a status number of the budget prod/web, the one budget these tests use. A missing field
// throws and fails the test, so it cannot pass for a zero.
std::int64_t budget_number(TestCluster& cluster, std::string_view field) {
    return parse(cluster.get("poddisruptionbudgets", "prod", "web")).at("status").at(field).as_int64();
}

TEST(DrainKinds, the_history_and_the_request_log_name_the_new_kinds_by_their_plural) {
    auto cluster = TestCluster::start();
    cluster.create("nodes", "", kube_node_json("node-1"));
    ready_pod(cluster, "prod", "a");
    // With a minimum of 0 the only pod may go, so the eviction below is allowed: 1 - 0 = 1.
    cluster.create("poddisruptionbudgets", "prod", pdb_json("web", "0"));
    ASSERT_EQ(cluster.evict("prod", "a").status, 201u);

    std::vector<std::string> seen;
    for (const auto& entry : cluster.history())
        seen.push_back(entry.type + " " + entry.resource + " " + entry.namespace_name + "/" + entry.name);
    // The order is part of the check: the eviction takes its disruption from the budget before it
    // touches the pod, and the controller writes again only after the pod is deleted. A node has
    // no namespace, so nothing stands before its slash.
    const std::vector<std::string> expected{
        "ADDED nodes /node-1",
        "ADDED pods prod/a",
        "MODIFIED pods prod/a",                  // Running and Ready
        "ADDED poddisruptionbudgets prod/web",
        "MODIFIED poddisruptionbudgets prod/web",  // the controller's status
        "MODIFIED poddisruptionbudgets prod/web",  // the eviction takes a disruption
        "MODIFIED pods prod/a",                  // DisruptionTarget
        "MODIFIED pods prod/a",                  // marked for deletion
        "DELETED pods prod/a",
        "MODIFIED poddisruptionbudgets prod/web",  // the controller again
    };
    EXPECT_EQ(seen, expected);

    auto requests = cluster.requests();
    // evict() must go through the server as a real request to the pod's eviction subresource, with
    // an Eviction object as its body.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const RecordedRequest& request) {
        return request.method == "POST" && request.target == "/api/v1/namespaces/prod/pods/a/eviction" &&
               request.body.find(R"("kind":"Eviction")") != std::string::npos;
    }));
}

TEST(DrainKinds, a_pod_held_terminating_is_removed_after_the_given_seconds_and_the_budget_follows) {
    // An evicted pod now stays in the store for two seconds, marked for deletion, so the state in
    // between can be looked at.
    auto cluster = TestCluster::start({.terminating_seconds = 2});
    for (const char* name : {"a", "b", "c"}) ready_pod(cluster, "prod", name);
    cluster.create("poddisruptionbudgets", "prod", pdb_json("web", "1"));
    // Opened before the eviction and from the current version, so it skips the setup events but
    // cannot miss the DELETED one.
    auto watch = cluster.watch("/api/v1/namespaces/prod/pods?watch=true&resourceVersion=" + cluster.current_resource_version());
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(cluster.evict("prod", "a").status, 201u);

    auto held = parse(cluster.get("pods", "prod", "a"));
    // The pod reports its own grace period of 30 seconds, not the 2 seconds the test cluster
    // really holds it.
    EXPECT_EQ(text_at(held, {"metadata", "deletionGracePeriodSeconds"}), "30");
    EXPECT_EQ(budget_number(cluster, "expectedPods"), 3);  // still listed
    // The terminating pod is no longer healthy, which leaves 2, and 2 - 1 = 1 more disruption is
    // allowed.
    EXPECT_EQ(budget_number(cluster, "currentHealthy"), 2);
    EXPECT_EQ(budget_number(cluster, "disruptionsAllowed"), 1);

    std::optional<std::string> deleted;
    // Passes over the MODIFIED events of the eviction. The loop ends at the deletion or when no
    // line arrives within five seconds, and then the assertion below prints why the watch ended.
    while (auto line = watch.next_line(5s))
        if (line->find(R"("type":"DELETED")") != std::string::npos) {
            deleted = *line;
            break;
        }
    auto held_for = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(deleted) << watch.end_reason();
    EXPECT_NE(deleted->find(R"("deletionTimestamp":")"), std::string::npos);
    // The clock started before the eviction was sent. The lower bound leaves 100 ms of slack under
    // the two seconds, the upper one allows for a slow machine.
    EXPECT_GE(held_for, 1900ms);
    EXPECT_LT(held_for, 4s);
    EXPECT_FALSE(cluster.try_get("pods", "prod", "a"));
    EXPECT_EQ(budget_number(cluster, "expectedPods"), 2);
}

TEST(DrainKinds, parallel_evictions_take_no_more_disruptions_than_the_budget_allows) {
    // Several server threads let evictions really overlap, so that two of them can read the same
    // budget before either writes it.
    auto cluster = TestCluster::start({.extra_args = {"--threads", "4"}});
    constexpr int pods = 12;
    for (int i = 0; i < pods; ++i) ready_pod(cluster, "prod", fmt::format("p{}", i));
    // 12 healthy pods with a minimum of 9 leave 3 disruptions for 12 competing evictions.
    cluster.create("poddisruptionbudgets", "prod", pdb_json("web", "9"));
    ASSERT_EQ(budget_number(cluster, "disruptionsAllowed"), 3);

    std::atomic<int> evicted = 0, refused = 0, other = 0;
    std::vector<std::thread> threads;
    // Each thread evicts a different pod, so the budget is the only thing they compete for.
    for (int i = 0; i < pods; ++i)
        threads.emplace_back([&, i] {
            // 201 is an eviction carried out and 429 a refusal by the budget. Any other answer,
            // such as a write conflict that reaches the client, lands in the third tally, which
            // must stay 0.
            unsigned status = cluster.evict("prod", fmt::format("p{}", i)).status;
            (status == 201 ? evicted : status == 429 ? refused : other)++;
        });
    // The tallies are final only once every thread has been joined.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(evicted, 3);
    EXPECT_EQ(refused, pods - 3);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(budget_number(cluster, "currentHealthy"), 9);
    EXPECT_EQ(budget_number(cluster, "disruptionsAllowed"), 0);
    // No stored state of the budget ever allowed less than nothing.
    for (const auto& entry : cluster.history()) {
        if (entry.resource != "poddisruptionbudgets") continue;
        // The final count alone could hide a dip below zero that was corrected later, so each
        // recorded version is checked.
        EXPECT_GE(parse(entry.object_json).at("status").at("disruptionsAllowed").as_int64(), 0);
    }
}

TEST(DrainKinds, a_lagging_controller_makes_evictions_wait_until_it_observed_the_budget) {
    // The controller acts 1.5 seconds late, which opens a window where the budget exists but its
    // status has not caught up.
    auto cluster = TestCluster::start({.disruption_sync_delay_ms = 1500});
    for (const char* name : {"a", "b"}) ready_pod(cluster, "prod", name);
    cluster.create("poddisruptionbudgets", "prod", pdb_json("web", "1"));
    // Sent inside that window. The refusal must carry the text for a budget still being processed,
    // since one pod could in fact be spared.
    HttpAnswer early = cluster.evict("prod", "a");
    EXPECT_EQ(early.status, 429u);
    EXPECT_NE(early.body.find("is still being processed by the server"), std::string::npos) << early.body;
    // Longer than the 1.5 second delay, so the controller has written its first status by now.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(budget_number(cluster, "observedGeneration"), 1);
    EXPECT_EQ(cluster.evict("prod", "a").status, 201u);
    // The controller has not counted the eviction yet: the budget shows the disruption taken.
    EXPECT_EQ(budget_number(cluster, "disruptionsAllowed"), 0);
    // Refused whether or not the controller has caught up: with only b left healthy, 1 - 1 is 0 as
    // well.
    EXPECT_EQ(cluster.evict("prod", "b").status, 429u);
}

TEST(DrainKinds, a_restart_keeps_nodes_pods_and_budgets_and_finishes_a_terminating_pod) {
    // The process id keeps test processes running at the same time out of each other's state. The
    // folder is cleared first in case an earlier process with the same id left one behind.
    std::string state = std::filesystem::temp_directory_path() / fmt::format("testcluster-drain-{}", ::getpid());
    std::filesystem::remove_all(state);
    auto cluster = TestCluster::start({.state_dir = state, .terminating_seconds = 2});
    cluster.create("nodes", "", kube_node_json("node-1"));
    // Gives the node a change made after its creation, so the restart has to bring back more than
    // the object as first created.
    cluster.patch_merge("nodes", "", "node-1", R"({"spec":{"unschedulable":true}})");
    for (const char* name : {"a", "b"}) ready_pod(cluster, "prod", name);
    cluster.create("poddisruptionbudgets", "prod", pdb_json("web", "1"));
    ASSERT_EQ(cluster.evict("prod", "a").status, 201u);
    // Both texts are taken after the eviction and while a is still held. They are compared whole
    // after the restart, so it must neither rewrite these objects nor lose the disruption taken.
    std::string node = cluster.get("nodes", "", "node-1");
    std::string budget = cluster.get("poddisruptionbudgets", "prod", "web");

    cluster.restart(100ms);
    EXPECT_EQ(cluster.get("nodes", "", "node-1"), node);
    EXPECT_EQ(cluster.get("poddisruptionbudgets", "prod", "web"), budget);
    EXPECT_TRUE(cluster.try_get("pods", "prod", "b"));
    // The removal of a was pending when the server stopped, and the restarted one must finish it.
    // Polling with a deadline avoids relying on the exact moment.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (cluster.try_get("pods", "prod", "a") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(cluster.try_get("pods", "prod", "a")) << "the held pod outlived the restart";
    // Only b is left, so the controller must also have followed the removal after the restart.
    EXPECT_EQ(budget_number(cluster, "expectedPods"), 1);
    std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace testcluster
