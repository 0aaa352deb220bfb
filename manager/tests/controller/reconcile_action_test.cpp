/*
 * Checks how ReconcileAction::debug() writes its optional delay, from no delay at all through
 * nanoseconds up to seconds.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "controller/contract.hpp"

namespace {

using namespace std::chrono_literals;
using controller::ReconcileAction;

TEST(ReconcileActionTest, debug_text_shows_the_delay_in_its_largest_whole_unit_or_none) {
    struct Row {
        const char* name;
        ReconcileAction action;
        std::string debug;
    };
    // The unit is the largest that fits at least once: 1500 ms reaches a second and becomes 1.5s,
    // while 250 ms stays in milliseconds and not 0.25s. A zero delay prints as 0ns and stays
    // distinct from None, which stands for waiting for a change.
    const Row rows[] = {
        {"none", ReconcileAction::await_change(), "ReconcileAction { requeue_after: None }"},
        {"success requeue", ReconcileAction::requeue(3s), "ReconcileAction { requeue_after: Some(3s) }"},
        {"fraction of a second", ReconcileAction::requeue(1500ms), "ReconcileAction { requeue_after: Some(1.5s) }"},
        {"below a second", ReconcileAction::requeue(250ms), "ReconcileAction { requeue_after: Some(250ms) }"},
        {"nanoseconds", ReconcileAction::requeue(40ns), "ReconcileAction { requeue_after: Some(40ns) }"},
        {"zero", ReconcileAction::requeue(0ns), "ReconcileAction { requeue_after: Some(0ns) }"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.action.debug(), row.debug);
    }
}

}  // namespace
