#include "rollout_replay.hpp"

#include "history_json.hpp"

#include <fmt/format.h>

#include "crd/node_contract.hpp"

#include <algorithm>
#include <vector>

namespace chaos {

namespace {

bool is_mark(const NodeReport& before, const NodeReport& next) {
    if (!in_work(next.status)) return false;
    return before.status != next.status || before.upversion != next.upversion;
}

}  // namespace

void RolloutReplay::apply(const testcluster::HistoryEntry& entry, const boost::json::value& object) {
    NamespaceState& space = namespaces_[entry.namespace_name];
    if (entry.resource == "nodeoss") {
        apply_nodeos(entry, object, space);
        return;
    }
    if (entry.type == "DELETED") {
        space.nodes.erase(entry.name);
        return;
    }
    const NodeReport next = node_report(object);
    if (auto found = space.nodes.find(entry.name); found != space.nodes.end()) {
        const NodeReport& before = found->second;
        count_finish_and_hold(before, next);
        if (is_mark(before, next)) check_mark(entry, space, before, next);
    }
    space.nodes[entry.name] = next;
    if (next.status == crd::state_idle) space.reached[entry.name].insert(next.version);
    check_in_work(entry, space);
}

void RolloutReplay::apply_nodeos(const testcluster::HistoryEntry& entry, const boost::json::value& object,
                                 NamespaceState& space) {
    if (entry.type == "DELETED") {
        space.operation.reset();
        return;
    }
    space.operation = Operation{text_at(object, {"spec", "opstype"}), text_at(object, {"spec", "osversion"}),
                                integer_at(object, {"spec", "concurrent"}).value_or(0)};
}

void RolloutReplay::count_finish_and_hold(const NodeReport& before, const NodeReport& next) {
    if (in_work(before.status) && next.status == crd::state_idle && next.version == before.upversion) ++verdict_.finished;
    if (!crd::phase::is_failed(before.phase) && crd::phase::is_failed(next.phase)) ++verdict_.held;
}

void RolloutReplay::check_mark(const testcluster::HistoryEntry& entry, const NamespaceState& space,
                               const NodeReport& before, const NodeReport& next) {
    ++verdict_.marks;
    ++verdict_.marks_by_namespace[entry.namespace_name];
    auto violation = [&](std::string text) { verdict_.violations.push_back(change_violation(entry, text)); };
    if (before.status != crd::state_idle)
        violation(fmt::format("marked {} for {} while it was {}", next.status, next.upversion, before.status));
    auto reached = space.reached.find(entry.name);
    if (reached != space.reached.end() && reached->second.contains(next.upversion))
        violation(fmt::format("marked for {} which it had already reached", next.upversion));
    if (!space.operation) {
        violation("marked in a namespace without a NodeOS");
        return;
    }
    if (next.status != crd::state_word_for(space.operation->opstype))
        violation(fmt::format("marked {} under a NodeOS whose operation is \"{}\"", next.status,
                              space.operation->opstype));
}

void RolloutReplay::check_in_work(const testcluster::HistoryEntry& entry, const NamespaceState& space) {
    const auto working = static_cast<std::size_t>(std::count_if(
        space.nodes.begin(), space.nodes.end(), [](const auto& node) { return in_work(node.second.status); }));
    std::size_t& most = verdict_.most_in_work[entry.namespace_name];
    most = std::max(most, working);
    const std::int64_t limit = space.operation ? space.operation->concurrent : 0;
    if (static_cast<std::int64_t>(working) > limit && working > 0)
        verdict_.violations.push_back(
            change_violation(entry, fmt::format("{} nodes in work, concurrent is {}", working, limit)));
}

void RolloutReplay::judge_end(int max_attempts) {
    for (const auto& [ns, space] : namespaces_) {
        if (!space.operation || crd::state_word_for(space.operation->opstype).empty()) continue;
        const std::string& target = space.operation->osversion;
        std::vector<NodeReport> nodes;
        for (const auto& [name, node] : space.nodes) nodes.push_back(node);
        if (rollout_at_rest(nodes, target, space.operation->concurrent, max_attempts)) continue;
        for (const auto& [name, node] : space.nodes) {
            if (outcome_of(node, target, max_attempts) != NodeOutcome::Pending) continue;
            verdict_.violations.push_back(fmt::format(
                "at the end ({}/{}): {} at {} for {} (upcount {}, phase \"{}\"), neither idle at the target {} nor held "
                "failed",
                ns, name, node.status, node.version, node.upversion, node.upcount, node.phase, target));
        }
    }
}

}  // namespace chaos
