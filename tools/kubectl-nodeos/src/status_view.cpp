/*
 * Counts nodes into one StatusRow per NodeOS and renders the rows as a table or JSON. Every row
 * starts in empty_row, which sets the target that count_node compares nodes with; count_node is
 * then called once per node. status_rows does this for a whole snapshot and adds the plan's
 * summary, while other callers can use empty_row and count_node directly.
 */
#include "status_view.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "node_facts.hpp"
#include "plan_report.hpp"

namespace kubectl_nodeos {
namespace {

constexpr int bar_width = 20;

// Column widths, wide enough for the usual names; longer values push the row out.
std::string cells(const StatusRow& row, const TableLayout& layout) {
    // The widths must match those in table_header. The space added to text values keeps a gap when
    // they fill their column: a 16-letter name takes 17 places and shifts the rest by one.
    std::string line;
    if (layout.namespace_column) line += fmt::format("{:<16}", row.namespace_name + " ");
    line += fmt::format("{:<16}{:<10}{:<10}{:<12}{:<8}{:<8}{:<6}{:<10}{:<10}{:<7}", row.name + " ",
                        row.operation + " ", row.target + " ", row.concurrent,
                        fmt::format("{}/{}", row.at_target, row.nodes), row.failed, row.idle, row.updating,
                        row.rollback, row.other);
    if (layout.wide) line += fmt::format("{:<12}{:<20}", row.unreadable, row.next_run + " ");
    return line;
}

}  // namespace

StatusRow empty_row(const crd::NodeOS& object) {
    StatusRow row;
    row.namespace_name = namespace_of(object);
    row.name = crd::object_name(object.metadata);
    row.operation = object.spec.opstype;
    row.target = object.spec.osversion;
    row.concurrent = object.spec.concurrent;
    return row;
}

// The state words are compared byte for byte, as the operator's own counts do.
void count_node(StatusRow& row, const crd::NodeInstance& node) {
    ++row.nodes;
    const std::string& state = node.spec.status;
    // Each node falls in exactly one of the four branches, so idle, updating, rollback and other
    // add up to `nodes`.
    if (state == crd::state_idle) {
        ++row.idle;
        if (crd::is_done(crd::standing_of(node), row.target)) ++row.at_target;
    } else if (state == crd::state_updating) {
        ++row.updating;
    } else if (state == crd::state_rollback) {
        ++row.rollback;
    } else {
        ++row.other;
    }
    // Outside the branches, so it overlaps with them: an idle node that has failed is counted
    // under both idle and failed, and the state counts plus `failed` can exceed `nodes`.
    if (has_failed(node, row.target)) ++row.failed;
}

StatusRow status_row(const crd::NodeOS& object, const std::vector<crd::NodeInstance>& nodes,
                     std::int32_t unreadable) {
    StatusRow row = empty_row(object);
    for (const crd::NodeInstance& node : nodes) count_node(row, node);
    row.unreadable = unreadable;
    return row;
}

std::vector<StatusRow> status_rows(const Snapshot& snapshot) {
    const PlanReport report = make_plan_report(snapshot);
    std::vector<StatusRow> rows;
    for (const crd::NodeOS& object : snapshot.nodeoss.items) {
        const auto found = snapshot.namespaces.find(namespace_of(object));
        // take_snapshot reads no nodes for a NodeOS without a namespace, so such an object gets no
        // row.
        if (found == snapshot.namespaces.end()) continue;
        rows.push_back(status_row(object, found->second.items, static_cast<std::int32_t>(found->second.unreadable.size())));
    }
    for (StatusRow& row : rows) {
        for (const NodeOSPlan& plan : report.plans) {
            // Names repeat across namespaces, so both parts must match. Without a matching plan
            // next_run stays empty.
            if (plan.namespace_name == row.namespace_name && plan.name == row.name) row.next_run = plan.summary;
        }
    }
    return rows;
}

// `done` must lie between 0 and `total`, or one of the repeat counts below would go negative.
// count_node keeps to this, as it raises at_target only together with nodes.
std::string progress_bar(std::int32_t done, std::int32_t total) {
    // No nodes means no percentage, and this also keeps the divisions below from dividing by zero.
    if (total <= 0) return "[" + std::string(bar_width, '-') + "]    -";
    // Widened to 64 bits because done * 100 would overflow 32 bits above 21474836. Division rounds
    // down: 4 of 12 gives 80 / 12 = 6 marks and 400 / 12 = 33%, and 199 of 200 shows 99%, so 100%
    // appears only when all are done.
    const int filled = static_cast<int>(static_cast<std::int64_t>(done) * bar_width / total);
    const int percent = static_cast<int>(static_cast<std::int64_t>(done) * 100 / total);
    return fmt::format("[{}{}] {:>3}%", std::string(static_cast<std::size_t>(filled), '#'),
                       std::string(static_cast<std::size_t>(bar_width - filled), '-'), percent);
}

std::string table_header(const TableLayout& layout) {
    std::string line;
    if (layout.namespace_column) line += fmt::format("{:<16}", "NAMESPACE");
    line += fmt::format("{:<16}{:<10}{:<10}{:<12}{:<8}{:<8}{:<6}{:<10}{:<10}{:<7}", "NAME", "OPERATION", "TARGET",
                        "CONCURRENT", "DONE", "FAILED", "IDLE", "UPDATING", "ROLLBACK", "OTHER");
    if (layout.wide) line += fmt::format("{:<12}{:<20}", "UNREADABLE", "NEXT RUN");
    return line + "PROGRESS";
}

std::string table_line(const StatusRow& row, const TableLayout& layout, const Style& style) {
    std::string bar = progress_bar(row.at_target, row.nodes);
    // The test for nodes > 0 keeps an empty namespace, where 0 equals 0, from looking complete.
    if (row.nodes > 0 && row.at_target == row.nodes) bar = style.good(bar);
    if (row.unreadable > 0) bar = style.bad(fmt::format("{} ({} unreadable)", bar, row.unreadable));
    // The bar goes last and without padding, since the invisible colour codes would count towards
    // a column's width.
    return cells(row, layout) + bar;
}

std::string render_table(const std::vector<StatusRow>& rows, const TableLayout& layout, const Style& style,
                         const std::string& scope_text) {
    if (rows.empty()) return fmt::format("No NodeOS found {}.\n", scope_text);
    std::string text = table_header(layout) + "\n";
    for (const StatusRow& row : rows) text += table_line(row, layout, style) + "\n";
    return text;
}

// Used by render_json and by verdict_json, so a changed key changes the output of both.
boost::json::object figures_json(const StatusRow& row) {
    return boost::json::object{{"total", row.nodes},       {"atTarget", row.at_target}, {"failed", row.failed},
                               {"idle", row.idle},         {"updating", row.updating},  {"rollback", row.rollback},
                               {"other", row.other},       {"unreadable", row.unreadable}};
}

std::string render_json(const std::vector<StatusRow>& rows) {
    boost::json::array items;
    for (const StatusRow& row : rows) {
        items.push_back(boost::json::object{
            {"namespace", row.namespace_name},
            {"name", row.name},
            {"operation", row.operation},
            {"target", row.target},
            {"concurrent", row.concurrent},
            {"nodes", figures_json(row)},
            {"nextRun", row.next_run},
        });
    }
    // With no rows this still prints a valid document, {"items":[]}.
    return boost::json::serialize(boost::json::object{{"items", std::move(items)}}) + "\n";
}

}  // namespace kubectl_nodeos
