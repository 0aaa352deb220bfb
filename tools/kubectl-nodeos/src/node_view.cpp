/*
 * Turns NodeInstances into plain rows and rows into an aligned text table. node_row does all the
 * reading of the object, so that sorting and rendering work on NodeRow alone. Callers build the
 * rows, put them through order_rows and then render, since rendering keeps the order it is given.
 */
#include "node_view.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "node_facts.hpp"
#include "time_text.hpp"

namespace kubectl_nodeos {
namespace {

constexpr std::string_view no_value = "<none>";

// Failure is tested first because a failed node can still be marked, and it belongs at the top and
// not among those in work.
int group_of(const NodeRow& row) {
    if (row.failed) return 0;
    return row.in_work ? 1 : 2;
}

// A failed node keeps its stored word visible, as in "failed (updating)".
std::string state_cell(const NodeRow& row) { return row.failed ? fmt::format("failed ({})", row.state) : row.state; }

// "1.0 -> 2.0", or one version when the node is where it is to be.
std::string versions_cell(const NodeRow& row) {
    if (row.version == row.upversion) return row.version;
    return fmt::format("{} -> {}", row.version.empty() ? no_value : row.version,
                       row.upversion.empty() ? no_value : row.upversion);
}

std::string changed_cell(const NodeRow& row, std::chrono::sys_seconds now) {
    return row.changed ? age_text(now - *row.changed) : "<unknown>";
}

}  // namespace

NodeRow node_row(const crd::NodeInstance& node, std::string_view target) {
    // The values follow the order of NodeRow's fields. `failed` and `in_work` are neighbours of
    // the same type, so swapping them would still compile.
    return NodeRow{crd::object_name(node.metadata),   node.spec.status,   has_failed(node, target), is_marked(node),
                   node.spec.version,                 node.spec.upversion, node.spec.upcount,       std::string(phase_of(node)),
                   last_state_change(node.metadata)};
}

void order_rows(std::vector<NodeRow>& rows) {
    // A stable sort is needed because the comparison sees only the group, and nodes of one group
    // must keep their list order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const NodeRow& left, const NodeRow& right) { return group_of(left) < group_of(right); });
}

std::string node_table_header() {
    // The widths 24, 20, 18, 9 and 10 must match those in node_table_line, or the headings drift
    // from their columns.
    return fmt::format("{:<24}{:<20}{:<18}{:<9}{:<10}{}", "NAME", "STATE", "VERSION", "UPCOUNT", "CHANGED", "PHASE");
}

// Column widths fit the usual names; a longer value pushes the rest of its row out. The state is
// padded before it is coloured, so that colours do not shift the columns.
std::string node_table_line(const NodeRow& row, std::chrono::sys_seconds now, const Style& style) {
    // The added space keeps a gap even when a value fills its column: a state of 25 characters
    // comes out as 26 instead of touching the version.
    std::string state = fmt::format("{:<20}", state_cell(row) + " ");
    if (row.failed) state = style.bad(state);
    // The state takes no width here, as colour codes would be counted as visible characters.
    return fmt::format("{:<24}{}{:<18}{:<9}{:<10}{}", row.name + " ", state, versions_cell(row) + " ", row.upcount,
                       changed_cell(row, now) + " ", row.phase.empty() ? no_value : row.phase);
}

std::string render_node_table(const std::vector<NodeRow>& rows, std::chrono::sys_seconds now, const Style& style,
                              std::string_view namespace_name) {
    if (rows.empty()) return fmt::format("No NodeInstance found in namespace {}.\n", namespace_name);
    std::string text = node_table_header() + "\n";
    for (const NodeRow& row : rows) text += node_table_line(row, now, style) + "\n";
    return text;
}

}  // namespace kubectl_nodeos
