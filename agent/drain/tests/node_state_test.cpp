/*
 * Checks, without a server, how a Node's JSON becomes the facts the drain acts on, and how those
 * facts lead to patches and to the verdict on a reboot. read_node_state supplies the resource
 * version that the cordon and uncordon patches carry back, and facts of the same kind go into
 * reboot_progress, whose result reboot_timeout_message puts into words. Patches are compared as
 * parsed JSON, so spacing does not matter.
 */
#include "node_state.hpp"

#include <gtest/gtest.h>

#include "json_view.hpp"

namespace drain::detail {
namespace {

using namespace std::chrono_literals;

TEST(NodeState, reads_the_facts_the_agent_acts_on) {
    // Ready is deliberately not the first condition: it has to be found by its type, not by its
    // position.
    auto state = read_node_state(R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"n1","resourceVersion":"42",
        "annotations":{"upgrade.nodeos.dev/cordoned-by":"nodeos-agent"}},"spec":{"unschedulable":true},
        "status":{"nodeInfo":{"bootID":"b-1"},"conditions":[{"type":"MemoryPressure","status":"True"},
        {"type":"Ready","status":"True","reason":"KubeletReady"}]}})");
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->resource_version, "42");
    EXPECT_TRUE(state->facts.unschedulable);
    EXPECT_TRUE(state->facts.cordoned_by_agent);
    EXPECT_EQ(state->facts.boot_id, "b-1");
    EXPECT_TRUE(state->facts.ready);

    // The annotation is there but names someone else, so its presence alone does not make the
    // cordon the agent's. A missing spec reads as schedulable, a missing nodeInfo as an empty boot
    // ID, and a Ready condition of "Unknown" as not ready.
    auto bare = read_node_state(R"({"metadata":{"name":"n1","annotations":{"upgrade.nodeos.dev/cordoned-by":"someone"}},
        "status":{"conditions":[{"type":"Ready","status":"Unknown"}]}})");
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE(bare->facts.unschedulable);
    EXPECT_FALSE(bare->facts.cordoned_by_agent);
    EXPECT_EQ(bare->facts.boot_id, "");
    EXPECT_FALSE(bare->facts.ready);

    EXPECT_FALSE(read_node_state("[1]").has_value());
}

// The API server rejects a patch whose resourceVersion is no longer current, so a change made
// between the read and the patch is not overwritten unseen.
TEST(NodeState, patches_carry_the_version_they_were_read_at) {
    auto cordon = parse_json(cordon_patch("42"));
    ASSERT_TRUE(cordon.has_value());
    EXPECT_EQ(*cordon, parse_json(R"({"metadata":{"resourceVersion":"42","annotations":{
        "upgrade.nodeos.dev/cordoned-by":"nodeos-agent"}},"spec":{"unschedulable":true}})").value());
    // In a merge patch null removes a key, so uncordoning drops the mark and the flag instead of
    // leaving them behind as empty or false.
    EXPECT_EQ(parse_json(uncordon_patch("43")).value(),
              parse_json(R"({"metadata":{"resourceVersion":"43","annotations":{
        "upgrade.nodeos.dev/cordoned-by":null}},"spec":{"unschedulable":null}})").value());
}

TEST(NodeState, a_node_is_back_only_ready_with_a_new_boot_id_and_a_timeout_says_what_it_lacked) {
    struct Row {
        const char* name;
        NodeFacts node;
        std::string previous;
        bool back;
        const char* lacking;
    };
    // Both conditions are judged separately and each one that fails is named. An empty boot ID
    // differs from "b-1" as a string but still counts as unchanged, since a node that reports none
    // has not shown a new boot.
    const Row rows[] = {
        {"back", {.boot_id = "b-2", .ready = true}, "b-1", true, ""},
        {"same boot", {.boot_id = "b-1", .ready = true}, "b-1", false, "(boot ID unchanged)"},
        {"new boot, not ready", {.boot_id = "b-2", .ready = false}, "b-1", false, "(not Ready)"},
        {"neither", {.boot_id = "b-1", .ready = false}, "b-1", false, "(boot ID unchanged, not Ready)"},
        {"no boot ID reported is no new one", {.boot_id = "", .ready = true}, "b-1", false, "(boot ID unchanged)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto progress = reboot_progress(row.node, row.previous);
        EXPECT_EQ(progress.back(), row.back);
        if (!row.back) {
            EXPECT_EQ(reboot_timeout_message(10min, progress, ""),
                      std::string("node did not come back Ready with a new boot ID within 10m ") + row.lacking);
        }
    }
    // With no progress at all, the last read error takes the place of the list of what was
    // lacking.
    EXPECT_EQ(reboot_timeout_message(2s, std::nullopt, "cannot read node n1: connection refused"),
              "node did not come back Ready with a new boot ID within 2s (the Node could not be read: cannot read "
              "node n1: connection refused)");
}

}  // namespace
}  // namespace drain::detail
