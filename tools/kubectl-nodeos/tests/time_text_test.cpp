#include "time_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kubectl_nodeos {
namespace {

using namespace std::chrono_literals;

TEST(TimeTextTest, reads_durations_as_kubectl_flags_take_them) {
    struct Row {
        std::string text;
        std::chrono::milliseconds expected;
    };
    const std::vector<Row> rows{
        {"30s", 30s}, {"30m", 30min}, {"1h30m", 90min}, {"0", 0ms}, {"0s", 0ms}, {"1.5h", 90min},
        {"300ms", 300ms}, {"2m3.5s", 123500ms}, {"1500us", 2ms}, {"+5s", 5s}, {"1h0m0s", 1h},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_duration(row.text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, row.expected);
    }
}

TEST(TimeTextTest, refuses_durations_with_kubectls_words) {
    struct Row {
        std::string text;
        std::string message;
    };
    const std::vector<Row> rows{
        {"30", "time: missing unit in duration \"30\""},
        {"30x", "time: unknown unit \"x\" in duration \"30x\""},
        {"", "time: invalid duration \"\""},
        {"h", "time: invalid duration \"h\""},
        {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
        {"99999999999h", "time: invalid duration \"99999999999h\""},
        {"-5s", "duration \"-5s\" must not be negative"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_duration(row.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), row.message);
    }
}

TEST(TimeTextTest, shows_durations_and_ages_in_short_units) {
    EXPECT_EQ(duration_text(1h), "1h");
    EXPECT_EQ(duration_text(90min + 5s), "1h30m5s");
    EXPECT_EQ(duration_text(0ms), "0s");
    EXPECT_EQ(duration_text(250ms), "250ms");
    EXPECT_EQ(duration_text(2500ms), "2.5s");
    for (const std::chrono::milliseconds shown : std::vector<std::chrono::milliseconds>{1h, 90min + 5s, 0ms, 250ms, 2500ms}) {
        EXPECT_EQ(parse_duration(duration_text(shown)), shown) << duration_text(shown);
    }
    struct Row {
        std::chrono::seconds age;
        std::string text;
    };
    const std::vector<Row> rows{
        {-3s, "0s"},          {59s, "59s"},           {119s, "119s"},     {120s, "2m"},        {312s, "5m12s"},
        {45min, "45m"},       {3h + 20min, "3h20m"},  {5h, "5h"},         {30h, "30h"},        {52h, "2d4h"},
        {24h * 35, "35d"},    {24h * 740, "2y10d"},   {24h * 365 * 9, "9y"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(age_text(row.age), row.text);
    }
}

TEST(TimeTextTest, reads_rfc3339_timestamps_with_fraction_and_offset) {
    const std::chrono::sys_seconds base = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 1h + 1min + 28s;
    EXPECT_EQ(parse_timestamp("2026-12-17T01:01:28Z"), base);
    EXPECT_EQ(parse_timestamp("2026-12-17T01:01:28.655797Z"), base);
    EXPECT_EQ(parse_timestamp("2026-12-17T02:31:28+01:30"), base);
    EXPECT_EQ(parse_timestamp("2026-12-16T20:01:28-05:00"), base);
    for (const char* bad : {"", "2026-12-17", "2026-13-17T01:01:28Z", "2026-12-17T01:01:28", "2026-12-17T01:01:28.Z",
                            "2026-02-30T01:01:28Z", "2026-12-17 01:01:28Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_timestamp(bad));
    }
}

}  // namespace
}  // namespace kubectl_nodeos
