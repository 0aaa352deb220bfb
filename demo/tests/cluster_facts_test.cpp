/*
 * Feeds hand-written list answers to read_cluster_facts and checks the counts or the start of the
 * error, with no server involved.
 */
#include "cluster_facts.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace demo {
namespace {

TEST(ClusterFacts, counts_cordoned_nodes_and_pods_that_are_not_being_deleted) {
    // Only an unschedulable of true counts as cordoned: an empty spec, no spec and an explicit
    // false do not, so four nodes give one.
    const std::string nodes = R"({"kind":"NodeList","items":[
        {"metadata":{"name":"node-01"},"spec":{"unschedulable":true}},
        {"metadata":{"name":"node-02"},"spec":{}},
        {"metadata":{"name":"node-03"}},
        {"metadata":{"name":"node-04"},"spec":{"unschedulable":false}}]})";
    // Pod b is being deleted and drops out, while the null timestamp of c counts as none, which
    // leaves two of three.
    const std::string pods = R"({"kind":"PodList","items":[
        {"metadata":{"name":"a"}},
        {"metadata":{"name":"b","deletionTimestamp":"2025-01-01T00:00:00Z"}},
        {"metadata":{"name":"c","deletionTimestamp":null}}]})";
    const auto facts = read_cluster_facts(nodes, pods);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->nodes, 4);
    EXPECT_EQ(facts->cordoned, 1);
    EXPECT_EQ(facts->pods, 2);
}

TEST(ClusterFacts, reads_empty_lists_and_refuses_answers_that_are_no_lists) {
    // A null items is an empty list here, whereas missing items are refused in the rows below.
    const auto empty = read_cluster_facts(R"({"items":[]})", R"({"items":null})");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->nodes, 0);
    EXPECT_EQ(empty->pods, 0);

    struct Row {
        const char* name;
        std::string nodes;
        std::string pods;
        std::string message;
    };
    const std::vector<Row> rows{
        {"node answer not JSON", "404 page not found", R"({"items":[]})", "the node list is not JSON"},
        {"pod answer without items", R"({"items":[]})", R"({"kind":"Status"})", "the pod list has no items"},
        {"items not an array", R"({"items":{}})", R"({"items":[]})", "the node list has no items"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto facts = read_cluster_facts(row.nodes, row.pods);
        ASSERT_FALSE(facts);
        // Only the start is compared, so details may follow the fixed wording.
        EXPECT_TRUE(facts.error().starts_with(row.message)) << facts.error();
    }
}

}  // namespace
}  // namespace demo
