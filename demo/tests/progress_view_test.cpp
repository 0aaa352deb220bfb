#include "progress_view.hpp"

#include <gtest/gtest.h>

#include "node_fixture.hpp"

namespace demo {
namespace {

using testing::node;

TEST(ProgressView, groups_nodes_by_state_and_version_idle_first) {
    const std::vector<crd::NodeInstance> nodes{
        node("a", "updating", "1.0", "2.0"), node("b", "idle", "2.0", "2.0"), node("c", "idle", "1.0", "1.0"),
        node("d", "updating", "1.0", "2.0"), node("e", "Idle", "1.0", "1.0"), node("f", "idle", "1.0", "1.0"),
        node("g", "rollback", "2.0", "1.0")};
    const Progress progress = summarize(nodes, "2.0");

    EXPECT_EQ(progress.total, 7);
    EXPECT_EQ(progress.done, 1);
    EXPECT_EQ(render(progress, std::chrono::seconds(9)),
              "[progress]    9s  [###---------------------]  1/7 at 2.0 | idle 1.0: 2 | idle 2.0: 1"
              " | updating 1.0->2.0: 2 | rollback 2.0->1.0: 1 | Idle 1.0: 1");
}

TEST(ProgressView, shows_a_namespace_without_target_or_nodes) {
    EXPECT_EQ(render(summarize({}, std::nullopt), std::chrono::seconds(0)), "[progress]    0s  no nodes yet");
    EXPECT_EQ(render(summarize({node("a", "", "1.0", "1.0")}, std::nullopt), std::chrono::seconds(3)),
              "[progress]    3s  1 nodes, no update or rollback asked for | (no state) 1.0: 1");
}

TEST(ProgressView, shows_cordoned_nodes_and_pods_only_when_the_cluster_has_nodes) {
    Progress progress = summarize({node("a", "updating", "1.0", "2.0")}, "2.0");
    progress.cluster = ClusterFacts{12, 2, 14};
    EXPECT_EQ(render(progress, std::chrono::seconds(5)),
              "[progress]    5s  [------------------------]  0/1 at 2.0 | updating 1.0->2.0: 1"
              " | cordoned: 2 | pods: 14");
    progress.cluster = ClusterFacts{0, 0, 3};
    EXPECT_EQ(render(progress, std::chrono::seconds(5)),
              "[progress]    5s  [------------------------]  0/1 at 2.0 | updating 1.0->2.0: 1");
}

TEST(ProgressView, is_complete_only_when_every_node_is_idle_at_the_target) {
    struct Row {
        const char* name;
        std::vector<crd::NodeInstance> nodes;
        std::optional<std::string> target;
        bool complete;
    };
    const std::vector<Row> rows{
        {"all idle at target", {node("a", "idle", "2.0", "2.0"), node("b", "idle", "2.0", "2.0")}, "2.0", true},
        {"one still updating", {node("a", "idle", "2.0", "2.0"), node("b", "updating", "1.0", "2.0")}, "2.0", false},
        {"one idle at the old version", {node("a", "idle", "2.0", "2.0"), node("b", "idle", "1.0", "1.0")}, "2.0", false},
        {"version reached but state word differs", {node("a", "idle ", "2.0", "2.0")}, "2.0", false},
        {"no target", {node("a", "idle", "2.0", "2.0")}, std::nullopt, false},
        {"no nodes", {}, "2.0", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_complete(summarize(row.nodes, row.target)), row.complete);
    }
}

TEST(ProgressView, completion_line_takes_its_numbers_and_version_from_the_data) {
    std::vector<crd::NodeInstance> nodes;
    for (int i = 0; i < 12; ++i) nodes.push_back(node("n" + std::to_string(i), "idle", "3.1", "3.1"));
    EXPECT_EQ(completion_line(summarize(nodes, "3.1")), "rollout complete: 12/12 nodes at 3.1");
}

}  // namespace
}  // namespace demo
