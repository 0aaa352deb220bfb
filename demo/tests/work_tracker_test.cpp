#include "work_tracker.hpp"

#include <gtest/gtest.h>

#include "node_fixture.hpp"

namespace demo {
namespace {

using namespace std::chrono_literals;
using testing::node;

std::vector<std::string> names(const std::vector<Finished>& finished) {
    std::vector<std::string> result;
    for (const Finished& node : finished) result.push_back(node.name);
    return result;
}

class WorkTrackerTest : public ::testing::Test {
protected:
    WorkTracker tracker{3s};
    Clock::time_point start = Clock::now();
};

TEST_F(WorkTrackerTest, finishes_a_node_once_it_has_been_in_work_for_the_work_time) {
    const std::vector<crd::NodeInstance> nodes{node("a", "updating", "1.0", "2.0"), node("b", "idle", "1.0", "1.0"),
                                               node("c", "rollback", "2.0", "1.0")};
    EXPECT_TRUE(tracker.observe(nodes, start).empty());
    EXPECT_TRUE(tracker.observe(nodes, start + 2999ms).empty());

    const std::vector<Finished> finished = tracker.observe(nodes, start + 3s);
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[0].name, "a");
    EXPECT_EQ(finished[0].state, "updating");
    EXPECT_EQ(finished[0].version, "2.0");
    EXPECT_EQ(finished[1].name, "c");
    EXPECT_EQ(finished[1].version, "1.0");
}

TEST_F(WorkTrackerTest, hands_a_finish_out_again_while_the_node_is_still_seen_in_work) {
    const std::vector<crd::NodeInstance> nodes{node("a", "updating", "1.0", "2.0")};
    tracker.observe(nodes, start);
    EXPECT_EQ(names(tracker.observe(nodes, start + 3s)), std::vector<std::string>{"a"});
    // The patch that should have ended the work was lost: the node is still updating.
    EXPECT_EQ(names(tracker.observe(nodes, start + 4s)), std::vector<std::string>{"a"});
}

TEST_F(WorkTrackerTest, restarts_the_work_time_when_a_node_is_marked_anew) {
    tracker.observe({node("a", "updating", "1.0", "2.0"), node("b", "updating", "1.0", "2.0")}, start);
    // a is re-targeted, b leaves work and comes back, both within the work time.
    tracker.observe({node("a", "updating", "1.0", "3.0")}, start + 2s);
    tracker.observe({node("a", "updating", "1.0", "3.0"), node("b", "updating", "1.0", "2.0")}, start + 2500ms);
    EXPECT_TRUE(tracker.observe({node("a", "updating", "1.0", "3.0"), node("b", "updating", "1.0", "2.0")},
                                start + 4s)
                    .empty());

    const auto finished = tracker.observe({node("a", "updating", "1.0", "3.0"), node("b", "updating", "1.0", "2.0")},
                                          start + 5500ms);
    EXPECT_EQ(names(finished), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(finished[0].version, "3.0");
}

TEST_F(WorkTrackerTest, a_changed_kind_of_work_counts_as_new_work) {
    tracker.observe({node("a", "updating", "1.0", "2.0")}, start);
    tracker.observe({node("a", "rollback", "1.0", "2.0")}, start + 2s);
    EXPECT_TRUE(tracker.observe({node("a", "rollback", "1.0", "2.0")}, start + 3s).empty());
    EXPECT_EQ(names(tracker.observe({node("a", "rollback", "1.0", "2.0")}, start + 5s)), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace demo
