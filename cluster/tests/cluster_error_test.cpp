#include "cluster/cluster_error.hpp"

#include <gtest/gtest.h>

namespace cluster {
namespace {

TEST(ClusterError, display_and_debug_texts_of_every_kind) {
    crd::ErrorStatus not_found{"Failure", "nodeinstances \"x\" not found", "NotFound", 404};
    jsonread::DecodeError missing{jsonread::DecodeErrorKind::Data, "missing field `upcount`", 1, 120};
    struct Row {
        ClusterError error;
        std::string display;
        std::string debug;
    } rows[] = {
        {ClusterError::api(not_found),
         "ApiError: nodeinstances \"x\" not found: NotFound (ErrorStatus { status: \"Failure\", message: "
         "\"nodeinstances \\\"x\\\" not found\", reason: \"NotFound\", code: 404 })",
         "Api(ErrorStatus { status: \"Failure\", message: \"nodeinstances \\\"x\\\" not found\", reason: "
         "\"NotFound\", code: 404 })"},
        {ClusterError::decode(missing), "Error deserializing response: missing field `upcount` at line 1 column 120",
         "Decode(Error(\"missing field `upcount`\", line: 1, column: 120))"},
        {ClusterError::transport("reset"), "HttpError: reset", "Transport(\"reset\")"},
        {ClusterError::service("timed out"), "ServiceError: timed out", "Service(\"timed out\")"},
        {ClusterError::from_utf8("bad"), "UTF-8 Error: bad", "FromUtf8(\"bad\")"},
        {ClusterError::read_events("gone"), "Error reading events stream: gone", "ReadEvents(\"gone\")"},
        {ClusterError::build_request("failed to validate request: A non-empty name is required"),
         "Failed to build request: failed to validate request: A non-empty name is required",
         "BuildRequest(\"failed to validate request: A non-empty name is required\")"},
        {ClusterError::infer_config("none\n"), "Failed to infer configuration: none\n", "InferConfig(\"none\\n\")"},
        {ClusterError::tls("bad pem"), "TlsError: bad pem", "Tls(\"bad pem\")"},
        {ClusterError::auth("no plugin"), "auth error: no plugin", "Auth(\"no plugin\")"},
        {ClusterError::too_large("a line of 9 bytes"), "Answer too large: a line of 9 bytes", "TooLarge(\"a line of 9 bytes\")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.debug);
        EXPECT_EQ(row.error.display(), row.display);
        EXPECT_EQ(row.error.debug(), row.debug);
    }
}

}  // namespace
}  // namespace cluster
