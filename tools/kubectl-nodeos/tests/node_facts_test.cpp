/*
 * Checks the pure functions behind the node views: whether a node counts as failed for a target
 * version, when its state word last changed, and how rows are sorted and printed. The inputs are
 * built in memory, so no API server is involved. The same failure rule matters twice, since a
 * failed node must both test true in has_failed and rise to the top of the sorted table.
 */
#include "node_facts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_view.hpp"
#include "time_text.hpp"

namespace kubectl_nodeos {
namespace {

using namespace std::chrono_literals;

// The three version and state strings come in the order state, upversion, version; swapping the
// last two still compiles but turns a finished node into a pending one. Hostname and upcount are
// fixed because no test here varies them.
crd::NodeInstance node(std::string name, std::string state, std::string upversion, std::string version,
                       std::optional<std::string> phase = std::nullopt) {
    crd::NodeInstance node;
    node.metadata.name = std::move(name);
    node.spec = {"host", std::move(state), std::move(upversion), std::move(version), 0};
    // Without a phase the whole status stays unset, which lets the tables tell "no phase yet"
    // apart from a phase with some text.
    if (phase) node.status = crd::NodeInstanceStatus{std::move(phase)};
    return node;
}

// Two separate rules meet here. A node in work fails by a phase that starts with "Failed",
// whatever its upversion; an idle node fails by having upversion equal to the target while version
// differs, and its phase is ignored.
TEST(NodeFactsTest, a_node_fails_when_its_agent_gave_up_on_it_or_it_is_left_idle_off_the_target) {
    struct Row {
        const char* name;
        crd::NodeInstance node;
        bool failed;
    };
    const std::vector<Row> rows{
        {"marked, agent gave up", node("a", "updating", "2.0", "1.0", "Failed: checksum mismatch"), true},
        {"rolling back, agent gave up", node("a", "rollback", "1.0", "2.0", "Failed: no image"), true},
        {"marked, retrying", node("a", "updating", "2.0", "1.0", "Retrying (attempt 2 of 3): Failed: x"), false},
        {"marked, no phase yet", node("a", "updating", "2.0", "1.0"), false},
        {"idle at the target with another version", node("a", "idle", "2.0", "1.0", "Done: 2.0"), true},
        {"idle at the target with another version, no phase", node("a", "idle", "2.0", "1.0"), true},
        {"idle and done, a stale failed phase", node("a", "idle", "2.0", "2.0", "Failed: old"), false},
        {"idle, released for another try", node("a", "idle", "1.0", "1.0", "Failed: old"), false},
        {"idle, not yet marked", node("a", "idle", "", "1.0"), false},
        {"phase in another case", node("a", "updating", "2.0", "1.0", "failed: x"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The target stays 2.0 for the whole table. An idle node with upversion 2.0 and version
        // 1.0 therefore fails, while one with 1.0 and 1.0 is merely waiting.
        EXPECT_EQ(has_failed(row.node, "2.0"), row.failed);
    }
}

TEST(NodeFactsTest, the_state_word_changed_when_its_owner_last_wrote_else_at_creation) {
    crd::ObjectMeta metadata;
    metadata.creation_timestamp = "2026-12-17T00:00:00Z";
    // With no managedFields at all, the creation time is the fallback.
    EXPECT_EQ(last_state_change(metadata), parse_timestamp("2026-12-17T00:00:00Z"));

    auto entry = [](std::string manager, std::string fields, std::string time, std::optional<std::string> sub = {}) {
        crd::ManagedFieldsEntry made;
        made.manager = std::move(manager);
        made.fields_v1 = std::move(fields);
        made.time = std::move(time);
        made.subresource = std::move(sub);
        return made;
    };
    metadata.managed_fields = std::vector<crd::ManagedFieldsEntry>{
        entry("admin", R"({"f:spec":{"f:hostname":{},"f:version":{}}})", "2026-12-17T05:00:00Z"),
        entry("operator", R"({"f:spec":{"f:status":{},"f:upcount":{},"f:upversion":{}}})", "2026-12-17T01:00:00Z"),
        // The agent's phase is status.phase, not spec.status.
        entry("agent", R"({"f:status":{"f:phase":{}}})", "2026-12-17T06:00:00Z", "status"),
    };
    // The admin and agent entries are later, at 05:00 and 06:00, but neither owns f:status inside
    // f:spec, so the operator's 01:00 wins.
    EXPECT_EQ(last_state_change(metadata), parse_timestamp("2026-12-17T01:00:00Z"));

    metadata.managed_fields->push_back(entry("broken", "not json", "2026-12-17T07:00:00Z"));
    metadata.managed_fields->push_back(entry("agent-2", R"({"f:spec":{"f:status":{}}})", "2026-12-17T03:00:00Z"));
    // The unparsable entry is the newest, yet it is passed over without an error. Of the two
    // owners left, 03:00 beats 01:00.
    EXPECT_EQ(last_state_change(metadata), parse_timestamp("2026-12-17T03:00:00Z"));
}

TEST(NodeFactsTest, node_rows_put_failed_nodes_first_then_those_in_work_and_show_ages) {
    std::vector<NodeRow> rows;
    for (const crd::NodeInstance& each :
         {node("a-done", "idle", "2.0", "2.0", "Done: 2.0"), node("b-work", "updating", "2.0", "1.0", "Draining"),
          node("c-left", "idle", "2.0", "1.0"), node("d-fresh", "idle", "", "1.0"),
          node("e-gave-up", "updating", "2.0", "1.0", "Failed: no space")}) {
        rows.push_back(node_row(each, "2.0"));
    }
    order_rows(rows);
    std::vector<std::string> names;
    for (const NodeRow& row : rows) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"c-left", "e-gave-up", "b-work", "a-done", "d-fresh"}));

    const auto now = *parse_timestamp("2026-12-17T02:05:12Z");
    // The index refers to the sorted order, so rows[2] is b-work. From 02:00:00 to 02:05:12 gives
    // the 5m12s below; rows without a time print <unknown>.
    rows[2].changed = parse_timestamp("2026-12-17T02:00:00Z");
    EXPECT_EQ(node_table_line(rows[0], now, Style(false)),
              "c-left                  failed (idle)       1.0 -> 2.0        0        <unknown> <none>");
    EXPECT_EQ(node_table_line(rows[2], now, Style(false)),
              "b-work                  updating            1.0 -> 2.0        0        5m12s     Draining");
    EXPECT_EQ(node_table_line(rows[3], now, Style(false)),
              "a-done                  idle                2.0               0        <unknown> Done: 2.0");
}

}  // namespace
}  // namespace kubectl_nodeos
