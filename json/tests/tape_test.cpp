/*
 * Checks what happens at the level of the JSON text, before its values are matched to a record:
 * broken or cut-off input, nesting depth, and strings with escapes. The tests go through decode
 * with the sample record and tell text faults from shape faults by the error kind. The last test
 * builds errors directly to fix their two printed forms.
 */
#include <gtest/gtest.h>

#include "jsonread/decode.hpp"
#include "sample_record.hpp"

namespace {

using jsonread::DecodeErrorKind;

struct TextRow {
    const char* name;
    std::string_view input;
    DecodeErrorKind kind;
    const char* display;  // nullptr: only the kind is checked
};

// Faults of the text itself come before any fault of shape, wherever they are.
TEST(tape, rejects_text_that_is_not_one_complete_json_value) {
    // Eof means the input ended too soon, Syntax that a byte cannot stand where it does.
    // End-of-input positions name the last byte read, hence column 0 for empty text and column 20
    // for the object cut after its second colon. The row with "count":"x" would be a Data fault if
    // complete, yet it reports Eof.
    const TextRow rows[] = {
        {"empty text", "", DecodeErrorKind::Eof, "EOF while parsing a value at line 1 column 0"},
        {"white space only", " \n ", DecodeErrorKind::Eof,
         "EOF while parsing a value at line 2 column 1"},
        {"cut off inside an object", R"({"name":"a","count":)", DecodeErrorKind::Eof,
         "EOF while parsing a value at line 1 column 20"},
        {"cut off inside a string", R"({"name":"ab)", DecodeErrorKind::Eof, nullptr},
        {"cut off after a decimal point", R"({"count":1.)", DecodeErrorKind::Eof, nullptr},
        {"cut off after a minus sign", R"({"count":-)", DecodeErrorKind::Eof, nullptr},
        {"cut off inside a literal", R"({"enabled":tr)", DecodeErrorKind::Eof, nullptr},
        {"cut off after a shape fault", R"({"count":"x","name":)", DecodeErrorKind::Eof, nullptr},
        {"bytes after the value, at the first one", R"({"name":"a"} x)", DecodeErrorKind::Syntax,
         "trailing characters at line 1 column 14"},
        {"second value", "{}\n{}", DecodeErrorKind::Syntax,
         "trailing characters at line 2 column 1"},
        {"bad literal inside a skipped value", R"({"skip":[tru],"name":"a"})",
         DecodeErrorKind::Syntax, nullptr},
        {"missing comma", R"({"a":1 "b":2})", DecodeErrorKind::Syntax, nullptr},
        {"trailing comma", R"({"a":1,})", DecodeErrorKind::Syntax, nullptr},
        {"comment", R"({/*c*/})", DecodeErrorKind::Syntax, nullptr},
        {"control character in a string", "{\"a\":\"\x01\"}", DecodeErrorKind::Syntax, nullptr},
        {"invalid UTF-8 in a skipped string", "{\"a\":\"\xff\"}", DecodeErrorKind::Syntax,
         nullptr},
        {"lone surrogate escape", R"({"a":"\ud800"})", DecodeErrorKind::Syntax, nullptr},
        {"bad escape", R"({"a":"\q"})", DecodeErrorKind::Syntax, nullptr},
        {"leading zero", R"({"a":01})", DecodeErrorKind::Syntax, nullptr},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = jsonread::decode<sample::Sample>(row.input);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, row.kind) << result.error().display();
        // Comparing a string with a null pointer is undefined, so rows without a display text must
        // skip this.
        if (row.display != nullptr) {
            EXPECT_EQ(result.error().display(), row.display);
        }
    }
}

TEST(tape, accepts_deep_nesting_in_skipped_values_up_to_a_generous_limit) {
    const std::string deep = std::string(400, '[') + std::string(400, ']');
    // The surrounding object adds a level, so this text is 401 deep. The unknown key "x" is not
    // stored in the record, but its value is still parsed and counts towards the limit.
    auto accepted = jsonread::decode<sample::Sample>(
        R"({"name":"a","count":1,"password":"","x":)" + deep + "}");
    EXPECT_TRUE(accepted.has_value()) << accepted.error().display();

    const std::string too_deep = std::string(600, '[') + std::string(600, ']');
    // Required fields are missing here too, so the Syntax kind also shows that the depth fault, at
    // 601 levels, comes first.
    auto rejected = jsonread::decode<sample::Sample>(R"({"x":)" + too_deep + "}");
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().kind, DecodeErrorKind::Syntax);
}

TEST(tape, keeps_escaped_and_long_strings_intact) {
    // Long enough to pass through the parser's scratch buffer in several pieces.
    const std::string long_text(20000, 'x');
    // In raw literals the escapes reach the parser as backslash sequences. Placing them before and
    // after the long run makes the parser join decoded characters and plain text in the right
    // order.
    const std::string input = R"({"name":"\t)" + long_text + R"(\u00e9\"","count":1,"password":"\\"})";
    auto result = jsonread::decode<sample::Sample>(input);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->name, "\t" + long_text + "\xc3\xa9\"");
    EXPECT_EQ(result->password, "\\");
}

TEST(decode_error, display_and_debug_forms) {
    jsonread::DecodeError positioned{DecodeErrorKind::Data, "missing field `spec`", 3, 7};
    EXPECT_EQ(positioned.display(), "missing field `spec` at line 3 column 7");
    EXPECT_EQ(positioned.debug(), R"(Error("missing field `spec`", line: 3, column: 7))");
    jsonread::DecodeError unpositioned{DecodeErrorKind::Data, "missing field `spec`", 0, 0};
    EXPECT_EQ(unpositioned.display(), "missing field `spec`");
}

}  // namespace
