/*
 * Turns a snapshot into a forecast of what the operator's next run does for each NodeOS, and
 * renders it as text. The decision itself comes from controller::plan_run; the code here picks the
 * words for it, filling a short summary, a one-line next run, detail lines and warnings in a
 * NodeOSPlan. Building and rendering are separate steps, so a caller can use the plans and
 * warnings without the printed form. NodeOS objects that cannot be read get no plan and show up as
 * general warnings ahead of the plans.
 */
#include "plan_report.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "controller/plan.hpp"
#include "node_facts.hpp"

namespace kubectl_nodeos {
namespace {

using controller::RunPlan;

std::string in_quotes(std::string_view text) { return fmt::format("\"{}\"", text); }

// The namespace is left out when empty, and an object with neither namespace nor name is shown as
// "(unnamed)".
std::string unreadable_text(const UnreadableObject& object) {
    const std::string where = object.namespace_name.empty() ? object.name : object.namespace_name + "/" + object.name;
    return fmt::format("{} {} cannot be read: {}", object.kind, where.empty() ? "(unnamed)" : where,
                       object.fault.display());
}

// Spells out where the limit comes from. With concurrent 3, 2 nodes updating and a limit of 1 it
// reads "limit 1 (concurrent 3 - 2 updating)". The state word decides whether the updating or the
// rollback count is shown.
std::string limit_text(const crd::NodeOSSpec& spec, const RunPlan& plan, const controller::Dispatch& dispatch) {
    const bool update = dispatch.state_word == crd::state_updating;
    return fmt::format("limit {} (concurrent {} - {} {})", dispatch.max_handle_num, spec.concurrent,
                       update ? plan.counts.updating : plan.counts.rollback, update ? "updating" : "rolling back");
}

// Of the idle nodes a walk passes over, those with another version than the target have failed:
// no run moves them again.
void name_failed_among(const std::vector<std::string>& passed_over, const std::vector<crd::NodeInstance>& nodes,
                       std::string_view target, NodeOSPlan& out) {
    std::vector<std::string> failed;
    // The walk keeps only names, while the version is on the node, so the nodes are searched and
    // matched back by name. The failed ones therefore come out in the order of the node list.
    for (const crd::NodeInstance& node : nodes) {
        const std::string name = crd::object_name(node.metadata);
        if (has_failed(node, target) && std::find(passed_over.begin(), passed_over.end(), name) != passed_over.end()) {
            failed.push_back(fmt::format("{} (version {})", name, node.spec.version));
        }
    }
    // Without failed nodes no line is added, so the text never ends in an empty list.
    if (failed.empty()) return;
    out.details.push_back(fmt::format("of which failed (idle with upversion {} but another version: no run moves "
                                      "them again): {}",
                                      target, fmt::join(failed, ", ")));
}

// The steps of a run that marks idle nodes.
void describe_dispatch(const crd::NodeOSSpec& spec, const RunPlan& plan, const controller::Dispatch& dispatch,
                       const std::vector<crd::NodeInstance>& nodes, NodeOSPlan& out) {
    // Needs a plan that carries a walk: the optional is read without a check, so this is only for
    // plans decided as Dispatch.
    const controller::WalkPreview& walk = *plan.walk;
    const std::string limit = limit_text(spec, plan, dispatch);
    if (walk.marked.empty()) {
        // Nothing marked has two causes, told apart by the limit. At 0 or below there is no room
        // for another node; above 0, the walk found every idle node with the target upversion
        // already.
        out.summary = dispatch.max_handle_num <= 0 ? "limit reached" : "nothing to mark";
        out.next_run = dispatch.max_handle_num <= 0
                           ? fmt::format("marks none: the limit is reached, {}", limit)
                           : fmt::format("marks none: every idle node already has upversion {}", spec.osversion);
    } else {
        out.summary = fmt::format("marks {}", walk.marked.size());
        out.next_run = fmt::format("marks {} of {} idle node(s) as \"{}\" with upversion {}, {}:", walk.marked.size(),
                                   plan.counts.idle, dispatch.state_word, spec.osversion, limit);
        // Numbered from 1 in the order the walk marked them, which is the order a reader should
        // expect.
        for (std::size_t index = 0; index < walk.marked.size(); ++index) {
            out.details.push_back(fmt::format("{}. {}", index + 1, walk.marked[index]));
        }
    }
    // Stands outside the branches above, because a walk can stop at the limit with or without
    // having marked a node.
    if (walk.stopped_at) out.details.push_back(fmt::format("stops at idle node {}: limit reached", *walk.stopped_at));
    if (!walk.passed_over.empty()) {
        out.details.push_back(fmt::format("passes over (upversion already {}): {}", spec.osversion,
                                        fmt::join(walk.passed_over, ", ")));
        // Has to follow the line just added, as its text begins with "of which" and refers to
        // those nodes.
        name_failed_among(walk.passed_over, nodes, spec.osversion, out);
    }
}

// Puts each possible decision into a summary and a next-run line. Only the mixed states and a too
// low concurrent add a warning here, since those make the run fail or end the operator; the
// decisions that merely mark nothing do not.
void describe_decision(const crd::NodeOSSpec& spec, const RunPlan& plan, const std::vector<crd::NodeInstance>& nodes,
                       NodeOSPlan& out) {
    const auto& decision = plan.decision;
    if (std::holds_alternative<controller::NoIdleNodes>(decision)) {
        out.summary = "no idle node";
        out.next_run = "marks none: no idle node";
    } else if (std::holds_alternative<controller::MixedStates>(decision)) {
        out.summary = "operator exits";
        out.next_run = "stops the whole operator (exit 1): idle nodes with updating and rollback nodes together";
        out.warnings.push_back({WarningKind::OperatorExits, operator_exits_warning(plan.counts)});
    } else if (std::holds_alternative<controller::ConcurrentTooLow>(decision)) {
        out.summary = "fails: concurrent";
        out.next_run =
            fmt::format("fails: \"Maximum number of parallel processing is:{}, please check!\"", spec.concurrent);
        out.warnings.push_back({WarningKind::ConcurrentBelowOne,
                                fmt::format("concurrent is {}: every run fails until it is 1 or more", spec.concurrent)});
    } else if (const auto* dispatch = std::get_if<controller::Dispatch>(&decision)) {
        describe_dispatch(spec, plan, *dispatch, nodes, out);
    } else if (std::holds_alternative<controller::CheckOnly>(decision)) {
        out.summary = "check only";
        out.next_run = "marks none: opstype \"check\" marks nothing";
    } else {
        // What is left after the named cases is an operation the operator does not know. The value
        // is quoted so that a stray space or a different case can be seen.
        out.summary = "no operation";
        out.next_run = fmt::format("marks none: unknown operation {} (only \"update\", \"rollback\" and \"check\" "
                                   "are known, exactly)",
                                   in_quotes(spec.opstype));
    }
}

NodeOSPlan plan_for(const crd::NodeOS& object, const Snapshot& snapshot) {
    NodeOSPlan out;
    out.namespace_name = namespace_of(object);
    out.name = crd::object_name(object.metadata);
    const crd::NodeOSSpec& spec = object.spec;
    out.heading = fmt::format("{} to {}, concurrent {}", in_quotes(spec.opstype), spec.osversion, spec.concurrent);
    // Throws if the snapshot has no entry for this namespace, so a snapshot must hold one for
    // every NodeOS that gets a plan. The lookup of the names below needs the same.
    const Collection<crd::NodeInstance>& nodes = snapshot.namespaces.at(out.namespace_name);

    // Comes before the early return below, so that a shared namespace is reported even when its
    // nodes cannot be read.
    if (const auto& names = snapshot.nodeos_names.at(out.namespace_name); names.size() > 1) {
        out.warnings.push_back({WarningKind::SharedNamespace,
                                fmt::format("{} NodeOS in namespace {} ({}): their runs are not coordinated and "
                                            "may mark the same idle node",
                                            names.size(), out.namespace_name, fmt::join(names, ", "))});
    }
    // If the nodes could not be listed there are no counts to plan with, so plan_run is skipped.
    // The nodes text stays empty, which makes the renderer leave out that line, and each
    // unreadable node gets its own warning.
    if (nodes.list_failure) {
        out.summary = "fails: unreadable";
        out.next_run = fmt::format("fails: \"Failed to count nodes: {}\"", *nodes.list_failure);
        for (const UnreadableObject& unreadable : nodes.unreadable) {
            out.warnings.push_back({WarningKind::Unreadable, unreadable_node_warning(unreadable, out.namespace_name)});
        }
        return out;
    }
    const RunPlan plan = controller::plan_run(spec, nodes.items);
    // What remains after the three counted states. With 12 nodes, 9 idle, 2 updating and none in
    // rollback, it is 1. The size is cast first to keep the subtraction in signed numbers.
    const auto other = static_cast<std::int32_t>(nodes.items.size()) - plan.counts.idle - plan.counts.updating -
                       plan.counts.rollback;
    out.nodes = fmt::format("{} (idle {}, updating {}, rollback {}, other {})", nodes.items.size(), plan.counts.idle,
                            plan.counts.updating, plan.counts.rollback, other);
    describe_decision(spec, plan, nodes.items, out);
    return out;
}

}  // namespace

std::string operator_exits_warning(const controller::NodeCounts& counts) {
    return fmt::format("{} updating and {} rollback nodes together: the operator's next run ends the whole process "
                       "with exit status 1",
                       counts.updating, counts.rollback);
}

std::string unreadable_nodeos_warning(const UnreadableObject& object) {
    return unreadable_text(object) + "; the operator's list of NodeOS fails, so it runs no NodeOS after its next "
                                     "full list";
}

std::string unreadable_node_warning(const UnreadableObject& object, std::string_view namespace_name) {
    return fmt::format("{}; every run in namespace {} fails until it is mended", unreadable_text(object),
                       namespace_name);
}

bool PlanReport::any_warning() const {
    // General warnings count as well, so a report without a single plan can still have one.
    if (!general_warnings.empty()) return true;
    for (const NodeOSPlan& plan : plans) {
        if (!plan.warnings.empty()) return true;
    }
    return false;
}

PlanReport make_plan_report(const Snapshot& snapshot) {
    PlanReport report;
    // An object that did not read has no spec to plan from, so all that can be reported is the
    // failure.
    for (const UnreadableObject& unreadable : snapshot.nodeoss.unreadable) {
        report.general_warnings.push_back({WarningKind::Unreadable, unreadable_nodeos_warning(unreadable)});
    }
    for (const crd::NodeOS& object : snapshot.nodeoss.items) {
        // Nodes are looked up by namespace in plan_for, so an object without one gets no plan.
        if (namespace_of(object).empty()) continue;
        report.plans.push_back(plan_for(object, snapshot));
    }
    return report;
}

std::string render_plan_report(const PlanReport& report, const Style& style) {
    std::string text;
    for (const Warning& warning : report.general_warnings) {
        text += style.warning("WARNING: " + warning.text) + "\n";
    }
    // Said only when there are no warnings either: an unreadable NodeOS was found, even though it
    // has no plan.
    if (report.plans.empty() && report.general_warnings.empty()) text += "No NodeOS found.\n";
    for (const NodeOSPlan& plan : report.plans) {
        // Puts an empty line between blocks and after the general warnings, but none at the very
        // top, where the text is still empty.
        if (!text.empty()) text += "\n";
        text += style.bold(fmt::format("NodeOS {}/{}", plan.namespace_name, plan.name)) + ": " + plan.heading + "\n";
        if (!plan.nodes.empty()) text += "  nodes: " + plan.nodes + "\n";
        text += "  next run: " + plan.next_run + "\n";
        for (const std::string& detail : plan.details) text += "    " + detail + "\n";
        // Only the words are styled; the indent and the line end stay outside.
        for (const Warning& warning : plan.warnings) text += "  " + style.warning("WARNING: " + warning.text) + "\n";
    }
    return text;
}

}  // namespace kubectl_nodeos
