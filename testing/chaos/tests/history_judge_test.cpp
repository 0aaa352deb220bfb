#include "history_judge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace chaos {
namespace {

using testcluster::HistoryEntry;

// A history written as the server records it, one change per step, resourceVersions in order.
class History {
public:
    History& nodeos(std::string ns, std::string opstype, std::string target, int concurrent) {
        return add("nodeoss", std::move(ns), "rollout",
                   fmt::format(R"({{"spec":{{"opstype":"{}","osversion":"{}","concurrent":{}}}}})", opstype, target, concurrent));
    }
    History& node(std::string ns, std::string name, std::string status, std::string version, std::string upversion) {
        return add("nodeinstances", std::move(ns), std::move(name),
                   fmt::format(R"({{"spec":{{"status":"{}","version":"{}","upversion":"{}","upcount":0}}}})", status, version,
                               upversion));
    }
    std::vector<HistoryEntry> entries;

private:
    History& add(std::string resource, std::string ns, std::string name, std::string object) {
        std::string type = "ADDED";
        for (const auto& entry : entries)
            if (entry.resource == resource && entry.namespace_name == ns && entry.name == name) type = "MODIFIED";
        entries.push_back(HistoryEntry{type, std::to_string(entries.size() + 1), std::move(resource), std::move(ns),
                                       std::move(name), std::move(object)});
        return *this;
    }
};

History two_idle_nodes(std::string opstype = "update", int concurrent = 1) {
    History history;
    history.node("a", "n1", "idle", "1", "1").node("a", "n2", "idle", "1", "1").nodeos("a", std::move(opstype), "2", concurrent);
    return history;
}

TEST(HistoryJudge, a_clean_rollout_has_no_violation_and_counts_its_marks) {
    History history = two_idle_nodes();
    history.node("a", "n1", "updating", "1", "2").node("a", "n1", "idle", "2", "2");
    history.node("a", "n2", "updating", "1", "2").node("a", "n2", "idle", "2", "2");
    history.nodeos("a", "update", "3", 1).node("a", "n1", "updating", "2", "3");  // a new target may mark again
    Verdict verdict = judge_history(history.entries);
    EXPECT_TRUE(verdict.violations.empty()) << verdict.violations.front();
    EXPECT_EQ(verdict.marks, 3u);
    EXPECT_EQ(verdict.most_in_work["a"], 1u);
}

TEST(HistoryJudge, finds_each_broken_rule_at_its_resource_version) {
    struct Row {
        const char* name;
        History history;
        const char* expected;
    };
    std::vector<Row> rows{
        {"more in work than concurrent",
         two_idle_nodes().node("a", "n1", "updating", "1", "2").node("a", "n2", "updating", "1", "2"),
         "resourceVersion 5 (a/n2): 2 nodes in work, concurrent is 1"},
        {"a node marked while in work",
         two_idle_nodes("update", 2).node("a", "n1", "updating", "1", "2").node("a", "n1", "updating", "1", "3"),
         "resourceVersion 5 (a/n1): marked updating for 3 while it was updating"},
        {"a node marked that was neither idle nor in work",
         two_idle_nodes().node("a", "n1", "broken", "1", "1").node("a", "n1", "updating", "1", "2"),
         "resourceVersion 5 (a/n1): marked updating for 2 while it was broken"},
        {"a node marked again after reaching the target",
         two_idle_nodes().node("a", "n1", "updating", "1", "2").node("a", "n1", "idle", "2", "2")
             .node("a", "n1", "updating", "2", "2"),
         "resourceVersion 6 (a/n1): marked for 2 which it had already reached"},
        {"a mark in a check namespace", two_idle_nodes("check", 3).node("a", "n1", "updating", "1", "2"),
         "resourceVersion 4 (a/n1): marked updating under a NodeOS whose operation is \"check\""},
        {"the wrong state word", two_idle_nodes("rollback").node("a", "n1", "updating", "1", "2"),
         "resourceVersion 4 (a/n1): marked updating under a NodeOS whose operation is \"rollback\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Verdict verdict = judge_history(row.history.entries);
        ASSERT_EQ(verdict.violations.size(), 1u) << ::testing::PrintToString(verdict.violations);
        EXPECT_EQ(verdict.violations[0], row.expected);
    }
}

TEST(HistoryJudge, replays_in_resource_version_order_whatever_order_it_is_given_in) {
    History history = two_idle_nodes();
    history.node("a", "n1", "updating", "1", "2").node("a", "n1", "idle", "2", "2").node("a", "n2", "updating", "1", "2");
    std::reverse(history.entries.begin() + 3, history.entries.end());
    Verdict verdict = judge_history(history.entries);
    EXPECT_TRUE(verdict.violations.empty()) << verdict.violations.front();
}

}  // namespace
}  // namespace chaos
