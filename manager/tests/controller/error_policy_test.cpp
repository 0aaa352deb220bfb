/*
 * Calls controller::error_policy with one error of each of three kinds and checks both effects of
 * the call: the delay it returns and the single line it writes to the installed log sink.
 */
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "controller/contract.hpp"
#include "logging/capture_sink.hpp"

namespace {

using controller::Error;

TEST(ErrorPolicyTest, logs_the_display_text_without_a_blank_and_retries_after_two_seconds) {
    struct Row {
        const char* name;
        Error error;
        std::string message;
    };
    const Row rows[] = {
        {"value", Error{controller::NodeValueError{"concurrent of NodeOS"}},
         "Reconcile error:Failed to set value: concurrent of NodeOS"},
        {"nameless namespace", Error{controller::NamespaceNotFound{""}}, "Reconcile error:Namespace not found for NodeOS "},
        {"count", Error{controller::CountNodesError{"boom"}}, "Reconcile error:Failed to count nodes: boom"},
    };
    logging::CaptureSink& sink = logging::install_capture_sink();
    auto object = std::make_shared<const crd::NodeOS>();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one sink, so lines left from the row before would break the count of one
        // below.
        sink.clear();
        const controller::ReconcileAction action = controller::error_policy(object, row.error, nullptr);

        EXPECT_EQ(action.requeue_after, std::chrono::nanoseconds(std::chrono::seconds(2)));
        const auto lines = sink.lines();
        ASSERT_EQ(lines.size(), 1u);
        // Only the end of the line is compared, which leaves out whatever precedes the level. The
        // nameless row keeps its trailing blank before the line break.
        EXPECT_TRUE(lines[0].ends_with(" ERROR up_manager::controller: " + row.message + "\n")) << lines[0];
    }
}

}  // namespace
