/*
 * Tests the judge that replays a recorded history of cluster changes and reports broken rollout,
 * drain and reboot rules. A small builder appends one change per call and returns itself, so a
 * test reads as a timeline whose resourceVersions are simply the positions of the calls. The tests
 * feed these timelines to judge_history and compare the violations, and for a clean run also the
 * counters, with values worked out by hand. Inserting a step into a timeline therefore shifts the
 * resourceVersions in the expected messages.
 */
#include "history_judge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace chaos {
namespace {

using testcluster::HistoryEntry;

// A history written as the server records it, one change per step, resourceVersions in order.
// Pods live in namespace "apps" with the label app=web (a DaemonSet's: app=agent); the budget is
// "apps/web".
class History {
public:
    History& nodeos(std::string ns, std::string opstype, std::string target, int concurrent) {
        return add("nodeoss", std::move(ns), "rollout",
                   fmt::format(R"({{"spec":{{"opstype":"{}","osversion":"{}","concurrent":{}}}}})", opstype, target, concurrent));
    }
    // The defaults describe a node without a failed attempt. The held nodes below have upcount 3,
    // the limit given to JudgeSettings, and a phase beginning with "Failed".
    History& node(std::string ns, std::string name, std::string status, std::string version, std::string upversion,
                  int upcount = 0, std::string phase = "") {
        return add("nodeinstances", std::move(ns), std::move(name),
                   fmt::format(R"({{"spec":{{"status":"{}","version":"{}","upversion":"{}","upcount":{}}},"status":{{"phase":"{}"}}}})",
                               status, version, upversion, upcount, phase));
    }
    // A Node; `cordoned` as the agent cordons: unschedulable with its annotation.
    History& kube_node(std::string name, std::string boot_id, bool cordoned = false) {
        // The annotation and the unschedulable flag are written together or not at all, so
        // uncordoning is the same call with cordoned left false: it replaces the whole object and
        // both disappear.
        const std::string annotations = cordoned ? R"("upgrade.nodeos.dev/cordoned-by":"nodeos-agent")" : "";
        // In the format string {{{}}} yields a literal brace, the argument and a closing brace, so
        // an empty argument leaves an empty JSON object.
        return add("nodes", "", std::move(name),
                   fmt::format(R"({{"metadata":{{"annotations":{{{}}}}},"spec":{{{}}},"status":{{"nodeInfo":{{"bootID":"{}"}}}}}})",
                               annotations, cordoned ? R"("unschedulable":true)" : "", boot_id));
    }
    History& pod(std::string name, std::string node, bool ready = true, std::string owner = "ReplicaSet") {
        return add("pods", "apps", std::move(name), pod_object(node, ready, owner, ""));
    }
    // Deleted through an eviction, which writes the DisruptionTarget condition first.
    History& evicted(std::string name, std::string node) {
        // The deleted object still says Ready and still names its node; only the DELETED type
        // takes the pod out of the healthy count. The extra condition starts with a comma because
        // it is appended behind Ready in the same array.
        return add("pods", "apps", std::move(name), pod_object(node, true, "ReplicaSet", R"(,{"type":"DisruptionTarget","status":"True"})"),
                   "DELETED");
    }
    History& budget(std::string min_available) {
        // The value goes in without quotes, so the caller decides its JSON type: 2 becomes a
        // number, while a percentage has to bring its own quotes.
        return add("poddisruptionbudgets", "apps", "web",
                   fmt::format(R"({{"spec":{{"minAvailable":{},"selector":{{"matchLabels":{{"app":"web"}}}}}}}})", min_available));
    }
    std::vector<HistoryEntry> entries;

private:
    static std::string pod_object(const std::string& node, bool ready, const std::string& owner, const std::string& more) {
        // The owner also picks the label: a DaemonSet's pod gets app=agent, which the budget's
        // selector app=web does not match, so it never counts towards the budget.
        return fmt::format(R"({{"metadata":{{"labels":{{"app":"{}"}},"ownerReferences":[{{"kind":"{}","controller":true}}]}},)"
                           R"("spec":{{"nodeName":"{}"}},"status":{{"conditions":[{{"type":"Ready","status":"{}"}}{}]}}}})",
                           owner == "DaemonSet" ? "agent" : "web", owner, node, ready ? "True" : "False", more);
    }
    History& add(std::string resource, std::string ns, std::string name, std::string object, std::string type = "") {
        // Without an explicit type the change is ADDED for the first entry of this resource,
        // namespace and name, and MODIFIED after that. This has to run before the arguments are
        // moved into the new entry.
        if (type.empty()) {
            type = "ADDED";
            for (const auto& entry : entries)
                if (entry.resource == resource && entry.namespace_name == ns && entry.name == name) type = "MODIFIED";
        }
        // The size is read before the push, so the first entry gets resourceVersion 1 and the
        // numbers have no gaps.
        entries.push_back(HistoryEntry{type, std::to_string(entries.size() + 1), std::move(resource), std::move(ns),
                                       std::move(name), std::move(object)});
        return *this;
    }
};

// Takes up resourceVersions 1 to 3, so the first step a test adds to it is number 4.
History two_idle_nodes(std::string opstype = "update", int concurrent = 1) {
    History history;
    history.node("a", "n1", "idle", "1", "1").node("a", "n2", "idle", "1", "1").nodeos("a", std::move(opstype), "2", concurrent);
    return history;
}

// Three web pods on n1..n3 under a budget that needs two: one may go at a time.
History web_under_budget() {
    // The Node is 1, the pods are 2 to 4 and the budget is 5, so the first step added by a test is
    // number 6. Only n1 has a Node object, hence only n1 can be shown to reboot.
    History history;
    history.kube_node("n1", "b1").pod("web-1", "n1").pod("web-2", "n2").pod("web-3", "n3").budget("2");
    return history;
}

TEST(HistoryJudge, a_clean_rollout_with_drains_has_no_violation_and_counts_what_happened) {
    History history = two_idle_nodes("update", 2);
    history.kube_node("n1", "b1").pod("web-1", "n1").pod("web-2", "n2").pod("web-3", "n3").pod("agent-1", "n1", true, "DaemonSet");
    history.budget("2");
    history.node("a", "n1", "updating", "1", "2").kube_node("n1", "b1", true);
    // Three healthy pods against a minimum of two leave a slack of 1. The eviction brings it to 0,
    // the lowest value expected below, and web-4 restores it only once it is Ready.
    history.evicted("web-1", "n1").pod("web-4", "n3", false).pod("web-4", "n3");  // the replacement comes up
    // The boot ID changes while the Node is still cordoned and web-1 is gone. agent-1 is still on
    // n1, which must not count as a pod left behind.
    history.kube_node("n1", "b2", true).kube_node("n1", "b2").node("a", "n1", "idle", "2", "2");  // DaemonSet pods stay
    // The second entry repeats the mark with upcount 3, which reaches the limit: n2 is now held.
    // It goes on filling a slot, so n1's next mark makes two in work.
    history.node("a", "n2", "updating", "1", "2").node("a", "n2", "updating", "1", "2", 3, "Failed: the installer exited with 1");
    history.nodeos("a", "update", "3", 2).node("a", "n1", "updating", "2", "3");  // a new target may mark again
    history.node("a", "n1", "idle", "3", "3").node("a", "n2", "idle", "1", "2");  // released, marked, held again
    history.node("a", "n2", "updating", "1", "3").node("a", "n2", "updating", "1", "3", 3, "Failed: the installer exited with 1");
    Verdict verdict = judge_history(history.entries, JudgeSettings{3, true});
    EXPECT_TRUE(verdict.violations.empty()) << ::testing::PrintToString(verdict.violations);
    // The marks are n1 for 2, n2 for 2, n1 for 3 and n2 for 3. n1 finishes both of its versions
    // and n2 is held at both, which gives two of each.
    EXPECT_EQ(verdict.marks, 4u);
    EXPECT_EQ(verdict.finished, 2u);
    EXPECT_EQ(verdict.held, 2u);
    EXPECT_EQ(verdict.evictions, 1u);
    EXPECT_EQ(verdict.reboots, 1u);
    EXPECT_EQ(verdict.most_in_work["a"], 2u);
    EXPECT_EQ(verdict.least_budget_slack["apps/web"], 0);
}

TEST(HistoryJudge, finds_each_broken_rule_where_it_was_broken) {
    struct Row {
        const char* name;
        History history;
        bool at_rest;
        const char* expected;
    };
    // Each timeline breaks exactly one rule. Rows that stop in the middle of a rollout set at_rest
    // to false, since nodes still updating at the end would otherwise be reported as well. In the
    // first budget row the third eviction lowers the count further, yet only the step that first
    // went below the minimum is expected. In the percentage row 50% of three pods is 1.5, rounded
    // up to 2.
    std::vector<Row> rows{
        {"more in work than concurrent",
         two_idle_nodes().node("a", "n1", "updating", "1", "2").node("a", "n2", "updating", "1", "2"), false,
         "resourceVersion 5 (a/n2): 2 nodes in work, concurrent is 1"},
        {"a node marked while in work",
         two_idle_nodes("update", 2).node("a", "n1", "updating", "1", "2").node("a", "n1", "updating", "1", "3"), false,
         "resourceVersion 5 (a/n1): marked updating for 3 while it was updating"},
        {"a node marked that was neither idle nor in work",
         two_idle_nodes().node("a", "n1", "broken", "1", "1").node("a", "n1", "updating", "1", "2"), false,
         "resourceVersion 5 (a/n1): marked updating for 2 while it was broken"},
        {"a node marked again after reaching the target",
         two_idle_nodes().node("a", "n1", "updating", "1", "2").node("a", "n1", "idle", "2", "2")
             .node("a", "n1", "updating", "2", "2"), false,
         "resourceVersion 6 (a/n1): marked for 2 which it had already reached"},
        {"a mark in a check namespace", two_idle_nodes("check", 3).node("a", "n1", "updating", "1", "2"), false,
         "resourceVersion 4 (a/n1): marked updating under a NodeOS whose operation is \"check\""},
        {"the wrong state word", two_idle_nodes("rollback").node("a", "n1", "updating", "1", "2"), false,
         "resourceVersion 4 (a/n1): marked updating under a NodeOS whose operation is \"rollback\""},
        {"a budget left with fewer healthy pods than it needs",
         web_under_budget().evicted("web-1", "n1").evicted("web-2", "n2").evicted("web-3", "n3"), false,
         "resourceVersion 7 (apps/web-2): budget apps/web has 1 healthy pods, minAvailable 2 needs 2"},
        {"a percentage budget, rounded up, broken by pods that are no longer Ready",
         History().pod("web-1", "n1").pod("web-2", "n2").pod("web-3", "n3").budget(R"("50%")")
             .pod("web-1", "n1", false).pod("web-2", "n2", false), false,
         "resourceVersion 6 (apps/web-2): budget apps/web has 1 healthy pods, minAvailable 50% needs 2"},
        {"a node rebooted with a pod still on it", web_under_budget().kube_node("n1", "b2"), false,
         "resourceVersion 6 (n1): rebooted (boot ID b1 -> b2) with pods still on it: apps/web-1"},
        {"a node left in work, failed with attempts to spare",
         two_idle_nodes("update", 2).node("a", "n1", "updating", "1", "2").node("a", "n1", "idle", "2", "2")
             .node("a", "n2", "updating", "1", "2").node("a", "n2", "updating", "1", "2", 1, "Failed: no image"),
         true,
         "at the end (a/n2): updating at 1 for 2 (upcount 1, phase \"Failed: no image\"), neither idle at the target 2 "
         "nor held failed"},
        {"a node left idle at the old version while a slot was free",
         two_idle_nodes("update", 2).node("a", "n1", "updating", "1", "2").node("a", "n1", "updating", "1", "2", 3, "Failed: x"),
         true,
         "at the end (a/n2): idle at 1 for 1 (upcount 0, phase \"\"), neither idle at the target 2 nor held failed"},
        {"a Node left cordoned by the agent", History().kube_node("n1", "b1", true), true,
         "at the end (n1): left unschedulable with the agent's cordoned-by annotation"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Verdict verdict = judge_history(row.history.entries, JudgeSettings{3, row.at_rest});
        // This must be an assertion that ends the test, because the next line indexes the first
        // violation.
        ASSERT_EQ(verdict.violations.size(), 1u) << ::testing::PrintToString(verdict.violations);
        EXPECT_EQ(verdict.violations[0], row.expected);
    }
}

// A held node keeps its slot: with held nodes filling `concurrent`, the others stay idle and the
// rollout is at rest, as the contract wants a failing version stopped.
TEST(HistoryJudge, a_rollout_stopped_by_held_nodes_filling_concurrent_is_at_rest) {
    // n1 is held and fills the only slot, so n2 may stay idle at the old version. With concurrent
    // 2 the same ending is a violation, as the table above shows.
    History history = two_idle_nodes("update", 1);
    history.node("a", "n1", "updating", "1", "2").node("a", "n1", "updating", "1", "2", 3, "Failed: x");
    Verdict verdict = judge_history(history.entries, JudgeSettings{3, true});
    EXPECT_TRUE(verdict.violations.empty()) << ::testing::PrintToString(verdict.violations);
}

TEST(HistoryJudge, replays_in_resource_version_order_whatever_order_it_is_given_in) {
    History history = two_idle_nodes();
    history.node("a", "n1", "updating", "1", "2").node("a", "n1", "idle", "2", "2").node("a", "n2", "updating", "1", "2");
    // Only the three steps after the setup are reversed. Replayed as given, n2 would be marked
    // first and n1 again after it, which makes two nodes in work where concurrent is 1.
    std::reverse(history.entries.begin() + 3, history.entries.end());
    Verdict verdict = judge_history(history.entries, JudgeSettings{});
    EXPECT_TRUE(verdict.violations.empty()) << verdict.violations.front();
}

}  // namespace
}  // namespace chaos
