/*
 * Checks how a JSON error body becomes an ErrorStatus with status, message, reason and code. Good
 * bodies are compared field by field and, once, through debug_text. Bad bodies go through a table
 * that compares the full display text, position included, so any change to a row's JSON before the
 * fault also changes its expected column.
 */
#include <gtest/gtest.h>

#include "crd/error_status.hpp"

namespace {

TEST(error_status_reader, reads_a_status_body_and_skips_other_keys) {
    auto status = crd::decode_error_status(
        R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
        R"("message":"nodeinstances \"x\" not found","reason":"NotFound",)"
        R"("details":{"name":"x","kind":"nodeinstances"},"code":404})");
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status->status, "Failure");
    EXPECT_EQ(status->message, "nodeinstances \"x\" not found");
    EXPECT_EQ(status->reason, "NotFound");
    EXPECT_EQ(status->code, 404);
    EXPECT_EQ(crd::debug_text(*status),
              R"(ErrorStatus { status: "Failure", message: "nodeinstances \"x\" not found", )"
              R"(reason: "NotFound", code: 404 })");
}

TEST(error_status_reader, leaves_message_and_reason_empty_when_absent) {
    // Only code and status are required. An empty status text still counts as present, and 65535
    // is the largest code that fits in a u16.
    auto status = crd::decode_error_status(R"({"code":65535,"status":""})");
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status->message, "");
    EXPECT_EQ(status->reason, "");
    EXPECT_EQ(status->code, 65535);
}

TEST(error_status_reader, rejects_bodies_that_are_not_a_status) {
    struct Row {
        const char* name;
        std::string_view body;
        const char* display;
    };
    // A missing field is known only at the closing brace, hence column 20 for the 20-character
    // body of the first row. A bad number or text is reported at its last character: 70000 fills
    // columns 22 to 26. A map in place of text is reported before it is entered, at column 33,
    // while its brace stands at 34.
    const Row rows[] = {
        {"code absent", R"({"status":"Failure"})", "missing field `code` at line 1 column 20"},
        {"status absent", R"({"code":500})", "missing field `status` at line 1 column 12"},
        {"code above 65535", R"({"status":"F","code":70000})",
         "invalid value: integer `70000`, expected u16 at line 1 column 26"},
        {"negative code", R"({"status":"F","code":-1})",
         "invalid value: integer `-1`, expected u16 at line 1 column 23"},
        {"code as text", R"({"status":"F","code":"404"})",
         "invalid type: string \"404\", expected u16 at line 1 column 26"},
        {"message not text", R"({"status":"F","code":1,"message":{}})",
         "invalid type: map, expected a string at line 1 column 33"},
        {"plain text body", "oops", "invalid JSON syntax at line 1 column 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto status = crd::decode_error_status(row.body);
        // ASSERT ends the test if a body is accepted, so error() below is read only from a failed
        // result.
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().display(), row.display);
    }
}

}  // namespace
