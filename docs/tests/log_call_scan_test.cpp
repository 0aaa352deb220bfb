/*
 * Checks the log call scan on small sources and documents held in the tests themselves, without
 * reading files. The first two tests run tables, with a trace naming the row that fails: one goes
 * from source text to the calls found, the other from a format to whether a fixed document shows
 * it. The last test checks the splitting of formats and the joining of literals directly.
 */
#include "log_call_scan.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace guide_check {
namespace {

TEST(LogCallScanTest, finds_warn_and_error_calls_however_they_are_written) {
    struct Found {
        int line;
        LogLevel level;
        std::optional<std::string> format;
    };
    struct Row {
        const char* name;
        std::string source;
        std::vector<Found> calls;
    };
    // Sources that contain a raw string or )" themselves are wrapped in R"x(...)x", since the
    // plain delimiter would end them early. The expected line is that of the call's name, hence 2
    // where a line precedes the call. An empty list means that the scan must find nothing.
    const std::vector<Row> rows{
        {"one line", R"(logging::warn(target, "watch list error with 403: {}", e);)",
         {{1, LogLevel::Warn, "watch list error with 403: {}"}}},
        {"over several lines, literal split", "x;\n  logging::error(\n    log_target,\n    \"first part \"\n"
                                              "    \"second {}\", f(a, b));",
         {{2, LogLevel::Error, "first part second {}"}}},
        {"target with commas inside", R"(logging::warn(pick(a, b), "text {}", v);)", {{1, LogLevel::Warn, "text {}"}}},
        {"through log with a level", R"(logging::log(logging::Level::Error, t, "through {}", v);)",
         {{1, LogLevel::Error, "through {}"}}},
        {"escapes resolved", R"(logging::warn(t, "say \"hi\"\tnow");)", {{1, LogLevel::Warn, "say \"hi\"\tnow"}}},
        {"raw string", R"x(logging::error(t, R"(a "quoted" {})", v);)x", {{1, LogLevel::Error, R"(a "quoted" {})"}}},
        {"format not a literal", R"(logging::warn(t, fmt::runtime(text));)", {{1, LogLevel::Warn, std::nullopt}}},
        {"format a constant", "logging::error(t, message);", {{1, LogLevel::Error, std::nullopt}}},
        {"other levels left out",
         "logging::info(t, \"i\"); logging::debug(t, \"d\"); logging::log(logging::Level::Info, t, \"l\");", {}},
        {"comments left out", "// logging::warn(t, \"in a comment\");\n/* logging::error(t, \"block\"); */", {}},
        {"literals left out", R"x(const char* s = "logging::warn(t, \"in a string\")";)x", {}},
        {"char literals and numbers do not derail", "int n = 1'000; char q = '\"';\nlogging::warn(t, \"after\");",
         {{2, LogLevel::Warn, "after"}}},
        {"unqualified names are not the logger", R"(warn(t, "x"); other::error(t, "y");)", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<LogCall> calls = find_log_calls(row.source, "file.cpp");
        // Has to be an ASSERT: the loop below indexes row.calls by the position in calls, which
        // would run past its end if more calls were found than expected. A failure here ends the
        // test, so later rows are not run.
        ASSERT_EQ(calls.size(), row.calls.size());
        for (std::size_t k = 0; k < calls.size(); ++k) {
            EXPECT_EQ(calls[k].file, "file.cpp");
            EXPECT_EQ(calls[k].line, row.calls[k].line);
            EXPECT_EQ(calls[k].level, row.calls[k].level);
            EXPECT_EQ(calls[k].format, row.calls[k].format);
        }
    }
}

TEST(LogCallScanTest, a_format_is_mentioned_when_one_line_holds_its_text_in_order) {
    const std::string document =
        "| `Maximum number of parallel processing is:0, please check!` | set `concurrent` |\n"
        "Reconcile error:\n"
        "Failed to count idle nodes: ApiError: …\n";
    struct Row {
        const char* format;
        bool mentioned;
    };
    // A field may stand for 0, for an ellipsis or for nothing: "Reconcile error:{}" matches
    // although its line ends at the colon. "{}{}" is mentioned because it has no pieces that could
    // be missing.
    const std::vector<Row> rows{
        {"Maximum number of parallel processing is:{}, please check!", true},
        {"Failed to count idle nodes: {}", true},
        {"Reconcile error:{}", true},
        {"{}{}", true},
        {"please check! Maximum number{}", false},          // pieces out of order
        {"Reconcile error:{}Failed to count idle", false},  // pieces on two lines
        {"Failed to count updating nodes: {}", false},
        {"literal {{braces}} {}", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        EXPECT_EQ(mentions(document, row.format), row.mentioned);
    }
    // The format's only piece is "shown as {braces} " with its trailing space, so the document
    // needs single braces and a space after them.
    EXPECT_TRUE(mentions("shown as {braces} here", "shown as {{braces}} {}"));
}

TEST(LogCallScanTest, pieces_and_words_of_a_format) {
    // Neighbouring fields leave empty pieces between them, which are dropped, and the nested width
    // field ends with its outer one, leaving x as text.
    EXPECT_EQ(literal_pieces("{}{}: {:>{}}x"), (std::vector<std::string>{": ", "x"}));
    EXPECT_EQ(literal_pieces("a {{b}} {0}"), (std::vector<std::string>{"a {b} "}));
    EXPECT_FALSE(has_words("{}, {}"));
    EXPECT_FALSE(has_words("{}{}: {}"));
    EXPECT_TRUE(has_words("eof in poll: {}"));
    // The comma keeps "d" apart from the joined "ab", and 'c' is a character literal, so it is not
    // listed.
    EXPECT_EQ(string_literals(R"(f("a" "b", 'c', "d");)"), (std::vector<std::string>{"ab", "d"}));
}

}  // namespace
}  // namespace guide_check
