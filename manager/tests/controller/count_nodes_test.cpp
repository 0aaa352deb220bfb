// The three counts against the test API server.
#include "controller/count_nodes.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_fixture.hpp"

namespace controller_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A suite of its own, so the server is started before its first test and dropped after its last.
class CountNodesTest : public ClusterTest {};

// The words are compared whole and with their case: a and c make 2 idle, while "Idle", "IDLE" and
// "idle " count nowhere. Likewise only d is updating, because j ends in a newline, and only b is
// rollback.
TEST_F(CountNodesTest, each_count_takes_only_its_exact_state_word) {
    seed({{"a", "idle"},
          {"b", "rollback"},
          {"c", "idle"},
          {"d", "updating"},
          {"e", "Idle"},
          {"f", "idle "},
          {"g", "IDLE"},
          {"h", ""},
          {"i", "Rollback"},
          {"j", "updating\n"}});

    const auto idle = run(controller::count_idle_node(api()));
    const auto updating = run(controller::count_updating_node(api()));
    const auto rollback = run(controller::count_rollback_node(api()));

    ASSERT_TRUE(idle && updating && rollback);
    EXPECT_EQ(*idle, 2);
    EXPECT_EQ(*updating, 1);
    EXPECT_EQ(*rollback, 1);
    // Nothing follows the question mark, so each count fetches the full list and compares the
    // states itself.
    const std::string list = "GET " + nodeinstances_path(namespace_) + "?";
    EXPECT_EQ(requests_sent(), (std::vector<std::string>{list, list, list}));
    EXPECT_TRUE(controller_lines().empty());
}

TEST_F(CountNodesTest, an_empty_namespace_counts_zero_without_a_line) {
    const auto idle = run(controller::count_idle_node(api()));

    ASSERT_TRUE(idle);
    EXPECT_EQ(*idle, 0);
    EXPECT_TRUE(controller_lines().empty());
}

// The broken node is idle and lacks a hostname, yet it fails the count of updating nodes: the
// whole list has to be readable before any state matters.
TEST_F(CountNodesTest, one_unreadable_node_fails_the_count_with_the_reading_message) {
    seed({{"a", "idle"}});
    cluster().create("nodeinstances", namespace_,
                     R"({"metadata":{"name":"broken"},"spec":{"status":"idle","upversion":"1","version":"1","upcount":0}})");

    const auto updating = run(controller::count_updating_node(api()));

    ASSERT_FALSE(updating);
    const auto* failure = std::get_if<controller::CountNodesError>(&updating.error().value());
    ASSERT_NE(failure, nullptr) << updating.error().debug();
    // The expected text stops before the position, which depends on how the server lays out its
    // answer.
    EXPECT_THAT(failure->text, StartsWith("Error deserializing response: missing field `hostname` at line "));
    EXPECT_THAT(controller_lines(), ElementsAre("ERROR Failed to count updating nodes: " + failure->text));
}

}  // namespace
}  // namespace controller_test
