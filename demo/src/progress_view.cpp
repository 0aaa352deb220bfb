/*
 * Folds a list of NodeInstance objects into counted groups and totals, then renders them as text.
 * summarize does the counting and decides completeness once; is_complete, render and
 * completion_line only read the result. The cluster field stays unset here, so a caller that wants
 * the cordoned and pod counts shown must fill it before calling render.
 */
#include "progress_view.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "crd/node_contract.hpp"

namespace demo {
namespace {

constexpr int bar_width = 24;

// Idle nodes come first, then the two kinds of work, then words the operator does not know.
int state_rank(std::string_view state) {
    if (state == crd::state_idle) return 0;
    if (state == crd::state_updating) return 1;
    if (state == crd::state_rollback) return 2;
    return 3;
}

// Finds the group with this state and these versions, or appends one with count 0. The reference
// points into the vector and a later append can move the elements, so it is good only until the
// next call; summarize increments it at once.
NodeGroup& group_for(std::vector<NodeGroup>& groups, const crd::NodeInstanceSpec& spec) {
    // The upversion is kept only for a marked status; otherwise nodes that differ in nothing else
    // share a group.
    const std::string upversion = crd::is_marked(spec.status) ? spec.upversion : std::string();
    for (NodeGroup& group : groups) {
        if (group.state == spec.status && group.version == spec.version && group.upversion == upversion) {
            return group;
        }
    }
    return groups.emplace_back(NodeGroup{spec.status, spec.version, upversion, 0});
}

std::string describe(const NodeGroup& group) {
    const std::string_view state = group.state.empty() ? std::string_view("(no state)") : group.state;
    if (group.upversion.empty()) {
        return fmt::format("{} {}: {}", state, group.version, group.count);
    }
    return fmt::format("{} {}->{}: {}", state, group.version, group.upversion, group.count);
}

}  // namespace

Progress summarize(const std::vector<crd::NodeInstance>& nodes, std::optional<std::string> target) {
    Progress progress;
    progress.target = std::move(target);
    for (const crd::NodeInstance& node : nodes) {
        ++group_for(progress.groups, node.spec).count;
        ++progress.total;
        if (progress.target && crd::is_done(crd::standing_of(node), *progress.target)) ++progress.done;
    }
    // A namespace the agents have not registered in yet has nothing done either.
    progress.complete = progress.target && !nodes.empty() && crd::rollout_complete(nodes, *progress.target);
    // Sorting makes the line independent of the order the nodes were listed in. Versions compare
    // as text, so "10.0" comes before "9.0".
    std::sort(progress.groups.begin(), progress.groups.end(), [](const NodeGroup& a, const NodeGroup& b) {
        return std::make_tuple(state_rank(a.state), a.state, a.version, a.upversion) <
               std::make_tuple(state_rank(b.state), b.state, b.version, b.upversion);
    });
    return progress;
}

bool is_complete(const Progress& progress) { return progress.complete; }

std::string render(const Progress& progress, std::chrono::seconds elapsed) {
    std::string line = fmt::format("[progress] {:>4}s  ", elapsed.count());
    if (progress.target && progress.total > 0) {
        // Integer division rounds down: 3 of 12 fills 6 of 24 cells and 99 of 100 fills 23, so the
        // bar is full only when all are done. The test of total above keeps the divisor from being
        // 0.
        const int filled = progress.done * bar_width / progress.total;
        line += fmt::format("[{}{}]  {}/{} at {}", std::string(static_cast<std::size_t>(filled), '#'),
                            std::string(static_cast<std::size_t>(bar_width - filled), '-'), progress.done,
                            progress.total, *progress.target);
    } else if (progress.total > 0) {
        line += fmt::format("{} nodes, no update or rollback asked for", progress.total);
    } else {
        line += "no nodes yet";
    }
    for (const NodeGroup& group : progress.groups) {
        line += " | ";
        line += describe(group);
    }
    if (progress.cluster && progress.cluster->nodes > 0) {
        line += fmt::format(" | cordoned: {} | pods: {}", progress.cluster->cordoned, progress.cluster->pods);
    }
    return line;
}

std::string completion_line(const Progress& progress) {
    return fmt::format("rollout complete: {}/{} nodes at {}", progress.done, progress.total,
                       progress.target.value_or(""));
}

}  // namespace demo
