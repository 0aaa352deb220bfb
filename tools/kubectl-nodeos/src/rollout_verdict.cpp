/*
 * Judges one NodeOS against the mirrored objects of its namespace and renders the verdict as text
 * or JSON. judge_rollout first collects warnings about unreadable NodeOS objects, then looks up
 * the named one. If it is there, count_namespace fills the figures and the failed list in one pass
 * over the nodes, and the outcome is picked last from what was gathered. verdict_json works on the
 * finished verdict, with or without figures.
 */
#include "rollout_verdict.hpp"

#include <ranges>
#include <variant>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "controller/run_decision.hpp"
#include "crd/identity.hpp"
#include "crd/node_contract.hpp"
#include "node_facts.hpp"
#include "plan_report.hpp"

namespace kubectl_nodeos {
namespace {

// Fills FailedNode by position, so the order here must follow the order of its fields. The fields
// are strings of their own and stay valid when the mirror's node changes.
FailedNode failed_node(const crd::NodeInstance& node, std::string_view target) {
    return FailedNode{crd::object_name(node.metadata), node.spec.status, node.spec.version, node.spec.upversion,
                      std::string(phase_of(node)), failure_text(node, target)};
}

// The NodeOS's row with every node of the namespace counted, and the failed ones named.
StatusRow count_namespace(const crd::NodeOS& object, const Mirror& mirror, std::vector<FailedNode>& failed) {
    // empty_row sets `target`, which count_node and has_failed compare against, so it has to come
    // before the loop.
    StatusRow figures = empty_row(object);
    for (const auto& [key, node] : mirror.nodes.objects) {
        count_node(figures, node);
        if (has_failed(node, figures.target)) failed.push_back(failed_node(node, figures.target));
    }
    // Unreadable nodes are not part of `figures.nodes`: 12 readable and 1 unreadable give nodes
    // 12, unreadable 1.
    figures.unreadable = static_cast<std::int32_t>(mirror.nodes.unreadable.size());
    return figures;
}

// Asks decide_run with three of the counts; nodes with any other state word are not passed on.
// Every answer but MixedStates gives false.
bool operator_would_exit(const crd::NodeOS& object, const StatusRow& figures) {
    const controller::NodeCounts counts{figures.idle, figures.updating, figures.rollback};
    return std::holds_alternative<controller::MixedStates>(controller::decide_run(object.spec, counts));
}

}  // namespace

RolloutVerdict judge_rollout(const Mirror& mirror, std::string_view namespace_name, std::string_view name) {
    RolloutVerdict verdict;
    bool named_unreadable = false;
    // Any NodeOS the operator cannot read makes its list of all NodeOS fail.
    for (const UnreadableObject& object : mirror.nodeoss.unreadable) {
        verdict.problems.push_back(unreadable_nodeos_warning(object));
        // Remembered so that a NodeOS that exists but cannot be read ends as Blocked, not as
        // Missing.
        named_unreadable = named_unreadable || object.name == name;
    }
    // The lookup key is "namespace/name": `edge` and `workers` give "edge/workers".
    const auto found = mirror.nodeoss.objects.find(fmt::format("{}/{}", namespace_name, name));
    if (found == mirror.nodeoss.objects.end()) {
        verdict.outcome = named_unreadable ? RolloutOutcome::Blocked : RolloutOutcome::Missing;
        if (!named_unreadable) {
            // Assigned, not appended: warnings about other NodeOS objects collected above give way
            // to the "not found" text alone.
            verdict.problems = {fmt::format("nodeoss.{} \"{}\" not found", crd::api_group, name)};
        }
        return verdict;
    }
    const crd::NodeOS& object = found->second;
    verdict.figures = count_namespace(object, mirror, verdict.failed);
    const StatusRow& figures = *verdict.figures;
    for (const UnreadableObject& node : mirror.nodes.unreadable) {
        verdict.problems.push_back(unreadable_node_warning(node, namespace_name));
    }
    if (operator_would_exit(object, figures)) {
        verdict.problems.push_back(operator_exits_warning({figures.idle, figures.updating, figures.rollback}));
    }
    // The order of the tests is the precedence: one problem makes the verdict Blocked even with
    // every node at the target. When no branch applies, the default InProgress stands.
    if (!verdict.problems.empty()) {
        verdict.outcome = RolloutOutcome::Blocked;
    } else if (crd::rollout_complete(std::views::values(mirror.nodes.objects), figures.target)) {
        verdict.outcome = RolloutOutcome::Complete;
    } else if (!verdict.failed.empty()) {
        verdict.outcome = RolloutOutcome::Failed;
    }
    return verdict;
}

std::string figures_text(const StatusRow& figures) {
    std::string text = fmt::format("{}/{} nodes at {} (idle {}, updating {}, rollback {}, other {}, failed {}",
                                   figures.at_target, figures.nodes, figures.target, figures.idle, figures.updating,
                                   figures.rollback, figures.other, figures.failed);
    // Shown just when there are some, inside the bracket that the return closes: "..., failed 0,
    // unreadable 2)".
    if (figures.unreadable > 0) text += fmt::format(", unreadable {}", figures.unreadable);
    return text + ")";
}

// `result` comes from the caller, not from verdict.outcome, because words such as "timeout" have
// no RolloutOutcome.
boost::json::object verdict_json(const RolloutVerdict& verdict, std::string_view result,
                                 std::string_view namespace_name, std::string_view name) {
    boost::json::object json{{"namespace", namespace_name}, {"name", name}};
    // Boost.JSON keeps keys in insertion order, hence two tests of `figures`: operation and target
    // go before `result`, nodes after it. Without figures these keys are absent, not null.
    if (verdict.figures) {
        json["operation"] = verdict.figures->operation;
        json["target"] = verdict.figures->target;
    }
    json["result"] = result;
    if (verdict.figures) json["nodes"] = figures_json(*verdict.figures);
    boost::json::array failed;
    for (const FailedNode& node : verdict.failed) {
        failed.push_back(boost::json::object{{"name", node.name},
                                             {"state", node.state},
                                             {"version", node.version},
                                             {"upversion", node.upversion},
                                             {"phase", node.phase}});
    }
    json["failedNodes"] = std::move(failed);
    boost::json::array problems;
    for (const std::string& problem : verdict.problems) problems.push_back(boost::json::string(problem));
    json["problems"] = std::move(problems);
    return json;
}

}  // namespace kubectl_nodeos
