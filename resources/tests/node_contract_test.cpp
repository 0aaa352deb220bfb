/*
 * Checks how a node's state word, versions and phase text are judged against a target version. The
 * node helper builds instances, standing_of reduces one to a standing, and is_done, is_held and
 * is_failed answer from that. rollout_complete applies the done rule to a whole range of nodes,
 * and the last test ties operation names to the state words that mark a node.
 */
#include "crd/node_contract.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The arguments follow the order of the spec's fields after the hostname: state, wanted version,
// running version. Without a phase the node has no status at all, which differs from a status with
// an empty phase.
crd::NodeInstance node(std::string state, std::string upversion, std::string version,
                       std::optional<std::string> phase = std::nullopt) {
    crd::NodeInstance made;
    made.spec = {"host", std::move(state), std::move(upversion), std::move(version), 0};
    if (phase) made.status = crd::NodeInstanceStatus{std::move(phase)};
    return made;
}

TEST(node_contract, a_node_is_done_held_or_failed_against_the_target_as_the_agent_contract_says) {
    struct Row {
        const char* name;
        crd::NodeInstance node;
        bool done;
        bool held;
        bool failed;
    };
    // The target is 2.0 throughout. Held needs a marked state word and a phase that starts with
    // exactly "Failed: ", so a "Retrying" phase that merely contains those words does not count.
    // Failed covers held nodes, whatever version they were sent to, and idle nodes that were sent
    // to the target but run another version. An idle node with 1.0 wanted and running is neither
    // done nor failed: it was not sent to 2.0.
    const std::vector<Row> rows{
        {"idle at the target", node("idle", "2.0", "2.0", "Idle: 2.0"), true, false, false},
        {"updating, gave up", node("updating", "2.0", "1.0", "Failed: checksum mismatch"), false, true, true},
        {"rolling back, gave up", node("rollback", "1.0", "2.0", "Failed: no image"), false, true, true},
        {"held for an older target is still failed", node("updating", "1.5", "1.0", "Failed: x"), false, true, true},
        {"retrying, a failure in its reason", node("updating", "2.0", "1.0", "Retrying (attempt 2 of 3): Failed: x"),
         false, false, false},
        {"marked, no phase yet", node("updating", "2.0", "1.0"), false, false, false},
        {"released off the target", node("idle", "2.0", "1.0", "Released: a rollback appeared"), false, false, true},
        {"left idle off the target, no phase", node("idle", "2.0", "1.0"), false, false, true},
        {"done, a stale failed phase", node("idle", "2.0", "2.0", "Failed: old"), true, false, false},
        {"released for another try", node("idle", "1.0", "1.0", "Failed: old"), false, false, false},
        {"no colon-space after the word", node("updating", "2.0", "1.0", "Failed:x"), false, false, false},
        {"another case", node("updating", "2.0", "1.0", "failed: x"), false, false, false},
        {"an unknown state word", node("draining", "2.0", "1.0", "Failed: x"), false, false, false},
        {"a state word in another case", node("Idle", "2.0", "2.0"), false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const crd::NodeStanding standing = crd::standing_of(row.node);
        EXPECT_EQ(crd::is_done(standing, "2.0"), row.done);
        // Held takes no target, which is why the row held for 1.5 is still held, and so failed,
        // against 2.0.
        EXPECT_EQ(crd::is_held(standing), row.held);
        EXPECT_EQ(crd::is_failed(standing, "2.0"), row.failed);
    }
}

TEST(node_contract, a_rollout_is_complete_when_every_node_is_idle_at_the_target) {
    const std::vector<crd::NodeInstance> done{node("idle", "2.0", "2.0"), node("idle", "2.0", "2.0")};
    EXPECT_TRUE(crd::rollout_complete(done, "2.0"));
    EXPECT_FALSE(crd::rollout_complete(done, "3.0"));
    // The second node already runs 2.0 but is still marked as updating, so running the target
    // version alone does not complete a rollout.
    const std::vector<crd::NodeInstance> one_in_work{node("idle", "2.0", "2.0"), node("updating", "2.0", "2.0")};
    EXPECT_FALSE(crd::rollout_complete(one_in_work, "2.0"));
    // No nodes means complete, so a caller that must tell an empty fleet from a finished one has
    // to check for that itself.
    EXPECT_TRUE(crd::rollout_complete(std::vector<crd::NodeInstance>{}, "2.0"));
    const std::map<std::string, crd::NodeInstance> keyed{{"a", node("idle", "2.0", "2.0")}};
    // A lazy view over a map's values is accepted as well as a vector, so nodes kept by key need
    // not be copied.
    EXPECT_TRUE(crd::rollout_complete(std::views::values(keyed), "2.0"));
}

TEST(node_contract, each_operation_marks_with_its_own_state_word) {
    EXPECT_EQ(crd::state_word_for("update"), "updating");
    EXPECT_EQ(crd::state_word_for("rollback"), "rollback");
    // An operation that marks no node yields an empty word, and so does a known operation in
    // another case: the match is exact.
    EXPECT_EQ(crd::state_word_for("check"), "");
    EXPECT_EQ(crd::state_word_for("Update"), "");
    EXPECT_TRUE(crd::is_marked("updating"));
    EXPECT_TRUE(crd::is_marked("rollback"));
    EXPECT_FALSE(crd::is_marked("idle"));
}

}  // namespace
