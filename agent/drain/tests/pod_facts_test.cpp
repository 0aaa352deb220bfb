/*
 * Checks how one page of the API server's pod list is turned into PodFacts and a continue token,
 * and that a page which cannot be read gives an error instead of a shorter list.
 */
#include "pod_facts.hpp"

#include <gtest/gtest.h>

namespace drain::detail {
namespace {

TEST(PodFacts, a_list_page_gives_its_pods_and_continue_token) {
    // The first pod has a deletionTimestamp and a controlling owner; the second has only the
    // mirror annotation and no status or uid, and must still be read.
    auto page = read_pod_page(
        R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"9","continue":"tok"},"items":[)"
        R"({"metadata":{"name":"web","namespace":"prod","uid":"uid-web","deletionTimestamp":"2026-01-01T00:00:00Z",)"
        R"("ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-5d4","controller":true}]},)"
        R"("status":{"phase":"Running"}},)"
        R"({"metadata":{"name":"static","namespace":"kube-system","annotations":{"kubernetes.io/config.mirror":"h"}}}]})");
    ASSERT_TRUE(page.has_value()) << page.error();
    ASSERT_EQ(page->pods.size(), 2u);
    const auto& web = page->pods[0];
    EXPECT_EQ(web.key(), "prod/web");
    EXPECT_EQ(web.uid, "uid-web");
    EXPECT_TRUE(web.terminating);
    ASSERT_TRUE(web.controller.has_value());
    EXPECT_EQ(web.controller->kind, "ReplicaSet");
    EXPECT_TRUE(page->pods[1].mirror);
    EXPECT_FALSE(page->pods[1].controller.has_value());
    EXPECT_EQ(page->continue_token, "tok");
}

TEST(PodFacts, a_list_that_cannot_be_read_says_why) {
    // Both a body that is not JSON and an object without items are errors; taking the latter for
    // an empty list would make a node look drained.
    EXPECT_FALSE(read_pod_page("not json").has_value());
    EXPECT_FALSE(read_pod_page(R"({"kind":"Status"})").has_value());
    // A single pod without a namespace fails the whole page, because its key and eviction path
    // could not be formed.
    auto nameless = read_pod_page(R"({"items":[{"metadata":{"name":"no-namespace"}}]})");
    ASSERT_FALSE(nameless.has_value());
    EXPECT_EQ(nameless.error(), "the pod list holds a pod without metadata.namespace or metadata.name");
}

}  // namespace
}  // namespace drain::detail
