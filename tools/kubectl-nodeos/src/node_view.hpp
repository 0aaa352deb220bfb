// The rows of `kubectl nodeos nodes NAME`: one per NodeInstance of the NodeOS's namespace, with
// its state word (marked "failed" when it has failed), version -> upversion, upcount, how long
// ago its state word was last written, and the phase its agent reports; failed nodes first, then
// the nodes in work, then the rest, each group in list order. Rendering takes the time of day as
// a parameter, so that the ages are what the caller says they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crd/nodeinstance.hpp"
#include "style.hpp"

namespace kubectl_nodeos {

struct NodeRow {
    std::string name;
    std::string state;          // the state word as stored
    bool failed = false;
    bool in_work = false;       // marked: updating or rollback
    std::string version;
    std::string upversion;
    std::int32_t upcount = 0;
    std::string phase;          // "" when none
    std::optional<std::chrono::sys_seconds> changed;  // the last write of the state word

    bool operator==(const NodeRow&) const = default;
};

NodeRow node_row(const crd::NodeInstance& node, std::string_view target);

// Failed first, then in work, then the rest; the order within each group is kept.
void order_rows(std::vector<NodeRow>& rows);

std::string node_table_header();
std::string node_table_line(const NodeRow& row, std::chrono::sys_seconds now, const Style& style);
// Header and rows; "No NodeInstance found in namespace NS." when there are none.
std::string render_node_table(const std::vector<NodeRow>& rows, std::chrono::sys_seconds now, const Style& style,
                              std::string_view namespace_name);

}  // namespace kubectl_nodeos
