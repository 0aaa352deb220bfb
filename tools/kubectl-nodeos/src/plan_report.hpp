// The plan of each NodeOS in a snapshot, decided by the operator's own rules
// (controller::plan_run), in words: what its next run would mark and where it would stop, or why
// it marks none (naming the failed nodes among those it passes over), and the warnings that
// stand for it. The warnings' words are shared with `wait`, which stops on the same conditions.
#pragma once

#include <string>
#include <vector>

#include "controller/run_decision.hpp"
#include "snapshot.hpp"
#include "style.hpp"

namespace kubectl_nodeos {

enum class WarningKind {
    OperatorExits,       // updating and rollback nodes with idle ones: the operator exits 1
    ConcurrentBelowOne,  // every run fails
    SharedNamespace,     // several NodeOS in one namespace, not coordinated
    Unreadable,          // an object the operator cannot read
};

struct Warning {
    WarningKind kind;
    std::string text;
};

struct NodeOSPlan {
    std::string namespace_name;
    std::string name;
    std::string heading;             // "update to 2.0, concurrent 3"
    std::string nodes;                 // "12 (idle 9, updating 3, ...)"; empty when the run fails before
    std::string next_run;              // what the next run does, in one line
    std::vector<std::string> details;  // the nodes it marks, where it stops, what it passes over
    std::string summary;             // a few words for a table cell: "marks 2", "no idle node", ...
    std::vector<Warning> warnings;
};

struct PlanReport {
    std::vector<NodeOSPlan> plans;           // in the order the NodeOS were listed
    std::vector<Warning> general_warnings;   // unreadable NodeOS objects
    bool any_warning() const;
};

PlanReport make_plan_report(const Snapshot& snapshot);

// The warnings' texts, without "WARNING: ".
std::string operator_exits_warning(const controller::NodeCounts& counts);
std::string unreadable_nodeos_warning(const UnreadableObject& object);
std::string unreadable_node_warning(const UnreadableObject& object, std::string_view namespace_name);

// The whole report as text for standard output.
std::string render_plan_report(const PlanReport& report, const Style& style);

}  // namespace kubectl_nodeos
