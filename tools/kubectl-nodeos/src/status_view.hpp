// The figures of `kubectl nodeos status`: one row per NodeOS with its namespace's nodes counted
// by state, and their renderings as a table (plain or wide) and as JSON for scripts. A node is
// done only when it is idle with version at the target; failed nodes (node_facts) are counted
// apart, whatever their state word.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "snapshot.hpp"
#include "style.hpp"

namespace kubectl_nodeos {

struct StatusRow {
    std::string namespace_name;
    std::string name;
    std::string operation;
    std::string target;
    std::int32_t concurrent = 0;
    std::int32_t nodes = 0;
    std::int32_t at_target = 0;  // idle with version at the target: done
    std::int32_t failed = 0;     // has_failed: given up by its agent, or left idle off the target
    std::int32_t idle = 0;
    std::int32_t updating = 0;
    std::int32_t rollback = 0;
    std::int32_t other = 0;       // any other state word
    std::int32_t unreadable = 0;  // objects of the namespace the operator cannot read
    std::string next_run;         // the plan's few words (wide and JSON)
};

// The NodeOS's own columns, no node counted yet.
StatusRow empty_row(const crd::NodeOS& object);
// Counts one more node of the row's namespace.
void count_node(StatusRow& row, const crd::NodeInstance& node);

StatusRow status_row(const crd::NodeOS& object, const std::vector<crd::NodeInstance>& nodes,
                     std::int32_t unreadable);

// One row per readable NodeOS of the snapshot, in the server's order.
std::vector<StatusRow> status_rows(const Snapshot& snapshot);

struct TableLayout {
    bool namespace_column = false;  // with -A, as kubectl shows it
    bool wide = false;
};

std::string table_header(const TableLayout& layout);
std::string table_line(const StatusRow& row, const TableLayout& layout, const Style& style);
// Header and rows; "No NodeOS found in ..." when there are none.
std::string render_table(const std::vector<StatusRow>& rows, const TableLayout& layout, const Style& style,
                         const std::string& scope_text);

// {"items":[{"namespace":..,"name":..,"operation":..,"target":..,"concurrent":..,"nodes":{..},"nextRun":..}]}
std::string render_json(const std::vector<StatusRow>& rows);
// The row's "nodes" object: total, atTarget, failed, idle, updating, rollback, other, unreadable.
boost::json::object figures_json(const StatusRow& row);

// "[########----------------]  33%"
std::string progress_bar(std::int32_t done, std::int32_t total);

}  // namespace kubectl_nodeos
