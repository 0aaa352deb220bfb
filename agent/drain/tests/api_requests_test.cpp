/*
 * Pins the requests the drain sends, down to the query string, the eviction body and the patch's
 * content type.
 */
#include "api_requests.hpp"

#include <gtest/gtest.h>

#include "json_view.hpp"

namespace drain::detail {
namespace {

TEST(ApiRequests, pod_pages_are_asked_cluster_wide_by_node_name_with_the_continue_token_encoded) {
    EXPECT_EQ(list_node_pods_request("node-1", "").target, "/api/v1/pods?fieldSelector=spec.nodeName%3Dnode-1&limit=500");
    // In the token +, / and = must become %2B, %2F and %3D; a bare + in a query may be read as a
    // space, which would change the token.
    EXPECT_EQ(list_node_pods_request("node-1", "eyJ2Ijo+/=").target,
              "/api/v1/pods?fieldSelector=spec.nodeName%3Dnode-1&limit=500&continue=eyJ2Ijo%2B%2F%3D");
}

TEST(ApiRequests, an_eviction_is_the_policy_v1_body_kubectl_sends) {
    auto request = evict_pod_request("prod", "web-1");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/namespaces/prod/pods/web-1/eviction");
    // Both sides are parsed, so key order and spacing don't matter.
    EXPECT_EQ(parse_json(request.body).value(),
              parse_json(R"({"kind":"Eviction","apiVersion":"policy/v1","metadata":{"name":"web-1","namespace":"prod"},)"
                         R"("deleteOptions":{}})").value());
    auto patch = patch_node_request("n1", "{}");
    EXPECT_EQ(patch.method, "PATCH");
    // Searches for the pair, so other headers may stand beside it.
    EXPECT_NE(std::find(patch.headers.begin(), patch.headers.end(),
                        std::pair<std::string, std::string>{"Content-Type", "application/merge-patch+json"}),
              patch.headers.end());
}

}  // namespace
}  // namespace drain::detail
