// The rollout's side of the history judge: NodeOS and NodeInstance changes replayed into the state
// of each namespace. A mark is a change that puts a node in work ("updating" or "rollback") or
// moves a node in work to another version. At every change: no more nodes of a namespace in work
// than the `concurrent` of its NodeOS; a node marked only when it was idle, never for a version it
// had already reached (idle at that version), never in a "check" namespace, and with the state
// word of its namespace's operation. At the end (judge_end): every update or rollback namespace at
// rest at its NodeOS's target, each node done or held, or the line stopped (node_outcome.hpp).
#pragma once

#include "history_judge.hpp"
#include "node_outcome.hpp"

#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace chaos {

class RolloutReplay {
public:
    explicit RolloutReplay(Verdict& verdict) : verdict_(verdict) {}

    void apply(const testcluster::HistoryEntry& entry, const boost::json::value& object);
    void judge_end(int max_attempts);

private:
    struct Operation {
        std::string opstype;
        std::string osversion;
        std::int64_t concurrent = 0;
    };
    struct NamespaceState {
        std::optional<Operation> operation;
        std::map<std::string, NodeReport> nodes;
        std::map<std::string, std::set<std::string>> reached;  // node -> versions it has been idle at
    };

    void apply_nodeos(const testcluster::HistoryEntry& entry, const boost::json::value& object, NamespaceState& space);
    void count_finish_and_hold(const NodeReport& before, const NodeReport& next);
    void check_mark(const testcluster::HistoryEntry& entry, const NamespaceState& space, const NodeReport& before,
                    const NodeReport& next);
    void check_in_work(const testcluster::HistoryEntry& entry, const NamespaceState& space);

    Verdict& verdict_;
    std::map<std::string, NamespaceState> namespaces_;
};

}  // namespace chaos
