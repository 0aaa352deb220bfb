// The drain's side of the history judge: Node, pod and PodDisruptionBudget changes replayed into
// the state of the cluster. At every change: each budget holds at least as many healthy pods
// (Ready, not terminating) among those its selector matches as it requires, from the first change
// at which it did (its pods come up around it; a breach is named once, where it began); and a
// Node's boot ID changes only when no pod but DaemonSet and mirror pods is bound to it, since the
// agent reboots a drained node only. At the end (judge_end): no Node cordoned, neither
// unschedulable nor carrying the agent's cordoned-by annotation (a chaos run has no one else who
// cordons). Budgets are judged by `minAvailable`, a number or a percentage of the matching pods,
// over `matchLabels`; a budget of another form (by `maxUnavailable`, whose count comes from the
// workload's scale) is not judged.
#pragma once

#include "history_judge.hpp"

#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>

namespace chaos {

class DrainReplay {
public:
    explicit DrainReplay(Verdict& verdict) : verdict_(verdict) {}

    void apply(const testcluster::HistoryEntry& entry, const boost::json::value& object);
    void judge_end();

private:
    struct NodeState {
        bool unschedulable = false;
        bool cordoned_by_agent = false;
        std::string boot_id;
    };
    struct PodState {
        std::string node;
        std::map<std::string, std::string> labels;
        bool healthy = false;        // Ready and not terminating
        bool stays_on_node = false;  // a DaemonSet or mirror pod, which a drain leaves
    };
    struct Budget {
        std::optional<std::map<std::string, std::string>> match_labels;  // none: matches no pod
        std::string min_available;                                       // "3" or "50%"; empty: not judged
        bool met_once = false;
        bool broken = false;  // below its need since the last violation: one violation per breach
    };

    void apply_node(const testcluster::HistoryEntry& entry, const boost::json::value& object);
    void check_budgets(const testcluster::HistoryEntry& entry);

    Verdict& verdict_;
    std::map<std::string, NodeState> nodes_;
    std::map<std::string, std::map<std::string, PodState>> pods_;      // namespace -> name -> pod
    std::map<std::string, std::map<std::string, Budget>> budgets_;  // namespace -> name -> budget
};

}  // namespace chaos
