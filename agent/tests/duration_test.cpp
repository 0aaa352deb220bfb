#include "duration.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace agent {
namespace {

using namespace std::chrono_literals;

// Every duration flag of the agent reads this way, and every duration it shows (in a phase, a
// log line, a hook's time-out) is written so that the flag takes it back.
TEST(Duration, reads_flags_as_kubectl_does_and_shows_them_back_in_the_short_form) {
    struct Row {
        std::string_view text;
        std::chrono::milliseconds value;
        std::string_view shown;
    };
    const std::vector<Row> rows{
        {"30s", 30s, "30s"},        {"5m", 5min, "5m"},         {"1h30m", 90min, "1h30m"},  {"1.5h", 90min, "1h30m"},
        {"200ms", 200ms, "200ms"},  {"90s", 90s, "1m30s"},      {"2h0m5s", 2h + 5s, "2h5s"}, {"0", 0ms, "0s"},
        {"2.5s", 2500ms, "2.5s"},   {"1s500ms", 1500ms, "1.5s"}, {"1500us", 2ms, "2ms"},    {"+5s", 5s, "5s"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_duration(row.text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, row.value);
        EXPECT_EQ(duration_text(*parsed), row.shown);
        EXPECT_EQ(parse_duration(duration_text(*parsed)), *parsed);
    }
}

TEST(Duration, refuses_what_is_not_a_duration_and_every_negative) {
    for (std::string_view text : {"", "30", "s", "-5s", "-0", "5x", "5 m", "1h30", "99999999999999999h"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_duration(text));
    }
}

}  // namespace
}  // namespace agent
