// Judges a rollout from the test server's change history alone, whatever the operator logged:
// every NodeOS and NodeInstance change in resourceVersion order, replayed into the state of each
// namespace. A mark is a change that puts a node in work ("updating" or "rollback") or moves a
// node in work to another version. The rules: after no change are more nodes of a namespace in
// work than the `concurrent` of its NodeOS; a node is marked only when it was idle; a node is
// never marked for a version it had already reached (idle at that version); nothing in a "check"
// namespace is marked; and a mark carries the state word of its namespace's operation.
#pragma once

#include "testcluster/test_cluster.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace chaos {

struct Verdict {
    std::vector<std::string> violations;  // one sentence each, naming the resourceVersion
    std::size_t marks = 0;
    std::map<std::string, std::size_t> marks_by_namespace;
    std::map<std::string, std::size_t> most_in_work;  // per namespace, the most nodes in work at once
};

Verdict judge_history(const std::vector<testcluster::HistoryEntry>& history);

}  // namespace chaos
