/*
 * Checks the two texts an Error can give: display() for log lines and debug() with the variant's
 * name around its content. Three alternatives hold plain text and are built directly, while the
 * fourth wraps a cluster::ClusterError and is reached by implicit conversion.
 */
#include "controller/error.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "cluster/cluster_error.hpp"
#include "crd/error_status.hpp"

namespace {

using controller::Error;

cluster::ClusterError forbidden() {
    return cluster::ClusterError::api(crd::ErrorStatus{"Failure", "nodeinstances is forbidden", "Forbidden", 403});
}

TEST(ErrorTest, text_cases_display_their_text_unchanged_and_quote_it_in_debug) {
    struct Row {
        const char* name;
        Error error;
        std::string display;
        std::string debug;
    };
    // Display puts a fixed phrase before the raw text, so a line break inside it stays a real one.
    // Debug quotes and escapes the same text: the break becomes a backslash and an n, and inner
    // quotes gain a backslash.
    const Row rows[] = {
        {"namespace", Error{controller::NamespaceNotFound{"plan-a"}}, "Namespace not found for NodeOS plan-a",
         R"(NamespaceNotFound("plan-a"))"},
        {"empty name keeps the trailing blank", Error{controller::NamespaceNotFound{""}}, "Namespace not found for NodeOS ",
         R"(NamespaceNotFound(""))"},
        {"count with line break and quotes", Error{controller::CountNodesError{"ApiError: a \"b\"\nc"}},
         "Failed to count nodes: ApiError: a \"b\"\nc", R"(CountNodesError("ApiError: a \"b\"\nc"))"},
        {"value", Error{controller::NodeValueError{"concurrent of NodeOS"}}, "Failed to set value: concurrent of NodeOS",
         R"(NodeValueError("concurrent of NodeOS"))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.display(), row.display);
        EXPECT_EQ(row.error.debug(), row.debug);
    }
}

TEST(ErrorTest, cluster_error_converts_into_kube_error_and_shows_the_request_error) {
    const cluster::ClusterError failure = forbidden();
    // This has to compile without naming KubeError, since callers may hand over a ClusterError as
    // it is.
    const Error error = failure;

    ASSERT_TRUE(std::holds_alternative<controller::KubeError>(error.value()));
    EXPECT_EQ(std::get<controller::KubeError>(error.value()).error.display(), failure.display());
    // The same status is built again by hand, so the expected text does not come from the error
    // under test.
    const std::string status_debug = crd::debug_text(crd::ErrorStatus{"Failure", "nodeinstances is forbidden", "Forbidden", 403});
    EXPECT_EQ(error.display(),
              "Kubernetes reported error: ApiError: nodeinstances is forbidden: Forbidden (" + status_debug + ")");
    EXPECT_EQ(error.debug(), "KubeError(" + failure.debug() + ")");
}

}  // namespace
