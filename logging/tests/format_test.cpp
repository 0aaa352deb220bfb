/*
 * Pins the log line byte for byte and checks what an event goes through on its way to a sink. The
 * FormatLine tests call format_line directly with a fixed time, so whole lines can be compared.
 * The Emit tests go through the process-wide logger and read back from the capture sink they
 * share, so each clears it first and searches for the part after the timestamp, which varies.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "logging/capture_sink.hpp"
#include "logging/logger.hpp"

namespace logging {
namespace {

using std::chrono::microseconds;

Timestamp sample_time() {
    // 2024-05-01T08:30:00.123456Z
    return std::chrono::sys_time<microseconds>(microseconds(1714552200123456LL));
}

// Built directly instead of through make_span, so its parent is null whatever span the thread is
// in.
SpanRef reconcile_span() {
    return std::make_shared<const Span>(Span{
        "reconciling object",
        {{"object.ref", "NodeOS.v1.upgrade.nodeos.dev/sample.default"}, {"object.reason", "object updated"}},
        nullptr});
}

TEST(FormatLine, lines_have_the_exact_layout_with_and_without_colours) {
    struct Row {
        const char* name;
        Timestamp time;
        Level level;
        bool with_span;
        bool colours;
        std::string expected;
    };
    // INFO and WARN show two blanks after the time: the separator and the blank that pads the word
    // to five.
    const Row rows[] = {
        {"plain info", sample_time(), Level::Info, false, false,
         "2024-05-01T08:30:00.123456Z  INFO up_manager: start manager!\n"},
        {"plain error in span", sample_time(), Level::Error, true, false,
         "2024-05-01T08:30:00.123456Z ERROR reconciling object{object.ref=NodeOS.v1.upgrade.nodeos.dev/"
         "sample.default object.reason=object updated}: up_manager: start manager!\n"},
        {"unknown time", std::nullopt, Level::Warn, false, false,
         "<unknown time>  WARN up_manager: start manager!\n"},
        {"trace is five wide", sample_time(), Level::Trace, false, false,
         "2024-05-01T08:30:00.123456Z TRACE up_manager: start manager!\n"},
        {"coloured info", sample_time(), Level::Info, false, true,
         "\x1b[2m2024-05-01T08:30:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mup_manager\x1b[0m"
         "\x1b[2m:\x1b[0m start manager!\n"},
        {"coloured warn in span", sample_time(), Level::Warn, true, true,
         "\x1b[2m2024-05-01T08:30:00.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
         "\x1b[1mreconciling object\x1b[0m\x1b[1m{\x1b[0m\x1b[3mobject.ref\x1b[0m\x1b[2m=\x1b[0m"
         "NodeOS.v1.upgrade.nodeos.dev/sample.default \x1b[3mobject.reason\x1b[0m\x1b[2m=\x1b[0m"
         "object updated\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m \x1b[2mup_manager\x1b[0m\x1b[2m:\x1b[0m "
         "start manager!\n"},
    };
    auto span = reconcile_span();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(format_line(row.time, row.level, row.with_span ? span.get() : nullptr, "up_manager",
                              "start manager!", row.colours),
                  row.expected);
    }
}

// The inner span is the one passed in, yet it is written second, because the parent chain comes
// first; outer has no fields and so gets no braces.
TEST(FormatLine, nested_spans_are_written_outermost_first) {
    auto outer = std::make_shared<const Span>(Span{"outer", {}, nullptr});
    Span inner{"inner", {{"k", "v"}}, outer};
    EXPECT_EQ(format_line(sample_time(), Level::Info, &inner, "t", "m", false),
              "2024-05-01T08:30:00.123456Z  INFO outer:inner{k=v}: t: m\n");
}

TEST(Emit, debug_lines_are_dropped_and_the_current_span_is_attached) {
    CaptureSink& sink = install_capture_sink();
    sink.clear();
    debug("up_manager::controller", "start reconcile");
    {
        // The scope ends before the next info call, which must then carry no span.
        SpanScope scope(make_span("reconciling object", {{"object.reason", "object updated"}}));
        info("up_manager::controller", "No idle nodes available. {}", "Requeuing...");
    }
    info("up_manager", "after");
    auto lines = sink.lines();
    // Two lines, not three: the debug call is below the shown level and does not reach the sink.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" INFO reconciling object{object.reason=object updated}: up_manager::controller: "
                            "No idle nodes available. Requeuing...\n"),
              std::string::npos);
    EXPECT_NE(lines[1].find(" INFO up_manager: after\n"), std::string::npos);
    // The capture sink already holds the one logger slot, so a second installation must be
    // refused.
    EXPECT_FALSE(install(std::make_unique<CaptureSink>(), false).has_value());
}

// A lazy argument is made only for a line that is written.
TEST(Emit, lazy_arguments_are_made_only_for_lines_shown) {
    CaptureSink& sink = install_capture_sink();
    sink.clear();
    int made = 0;
    // Counts its own calls, so the test can tell whether the text was built.
    auto costly = lazy([&made] {
        ++made;
        return std::string("costly text");
    });
    // log returns at the level test before fmt::format runs, so the lambda stays uncalled.
    debug("t", "dropped: {}", costly);
    EXPECT_EQ(made, 0);
    warn("t", "shown: {}", costly);
    EXPECT_EQ(made, 1);
    auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN t: shown: costly text\n"), std::string::npos);
}

}  // namespace
}  // namespace logging
