// Judges a chaos run from the test server's change history alone, whatever the operator and the
// agents logged: every change in resourceVersion order, replayed into the state of the cluster.
// The rollout's rules (rollout_replay.hpp): never more nodes of a namespace in work than the
// `concurrent` of its NodeOS, a node marked only when idle, never for a version it had reached,
// nothing marked in a "check" namespace, a mark carrying its operation's state word. The drain's
// rules (drain_replay.hpp): no disruption budget ever below what it requires, no Node rebooted
// with pods still on it. When the history ends with the run at rest, also its end state: every
// update or rollback namespace at rest (each node idle at the target or held failed, or the line
// stopped by held nodes), and no Node cordoned.
#pragma once

#include "testcluster/test_cluster.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace chaos {

struct JudgeSettings {
    int max_attempts = 3;  // the agents' --max-attempts: a held node has used this many
    bool at_rest = false;  // the history ends with every rollout finished: judge the end state too
};

struct Verdict {
    std::vector<std::string> violations;  // one sentence each, naming the resourceVersion
    std::size_t marks = 0;
    std::map<std::string, std::size_t> marks_by_namespace;
    std::map<std::string, std::size_t> most_in_work;  // per namespace, the most nodes in work at once
    std::size_t finished = 0;                         // marks ended idle at their version
    std::size_t held = 0;                             // nodes whose phase turned "Failed:"
    std::size_t evictions = 0;                        // pods deleted with a DisruptionTarget condition
    std::size_t reboots = 0;                          // boot ID changes of Nodes
    std::map<std::string, std::int64_t> least_budget_slack;  // per budget: fewest healthy pods above its need
};

Verdict judge_history(const std::vector<testcluster::HistoryEntry>& history, const JudgeSettings& settings);

// "resourceVersion 12 (ns/name): text", the form of every violation found at a change.
std::string change_violation(const testcluster::HistoryEntry& entry, std::string_view text);

}  // namespace chaos
