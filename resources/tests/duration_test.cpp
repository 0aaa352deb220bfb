/*
 * Checks that duration texts are read into nanoseconds or refused with an exact message, that
 * reading into milliseconds rounds up, and that written texts read back unchanged. Two tables
 * drive parse_duration, one for values and one for refusals. parse_duration_ms is tried on a few
 * texts and then serves as the inverse of duration_text: the last test pins the wording of chosen
 * values, then sends thousands more through writing and reading.
 */
#include "crd/duration.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(duration, reads_what_go_and_kubectl_read) {
    struct Row {
        std::string text;
        std::chrono::nanoseconds value;
    };
    // Micro is accepted as U+00B5 and as U+03BC. The last two rows reach the largest signed 64-bit
    // count: 2562047h47m is 9223372020 s, and 16.854775807 s more makes exactly
    // 9223372036854775807 ns.
    const std::vector<Row> rows{
        {"0", 0ns},
        {"+0", 0ns},
        {"0s", 0ns},
        {"30s", 30s},
        {"1h30m", 90min},
        {"1.5h", 90min},
        {"2.5s", 2500ms},
        {"300ms", 300ms},
        {".5s", 500ms},
        {"1.s", 1s},
        {"2m3.5s", 123500ms},
        {"1s500ms", 1500ms},
        {"1500us", 1500us},
        {"7\u00b5s", 7us},
        {"7\u03bcs", 7us},
        {"9ns", 9ns},
        {"+5s", 5s},
        {"1h0m0s", 1h},
        {"1m1h", 61min},  // units in any order, as Go reads them
        {"5s5s", 10s},
        {"0.000000001s", 1ns},
        {"0.0000000009s", 0ns},  // below a nanosecond is dropped
        {"1.00000000000000000000000000001s", 1s},
        {"9223372036854775807ns", std::chrono::nanoseconds(9223372036854775807)},
        {"2562047h47m16.854775807s", std::chrono::nanoseconds(9223372036854775807)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = crd::parse_duration(row.text);
        // The streamed error() is evaluated only when the assertion fails, so it is not called on
        // a result that holds a value. ASSERT leaves the test at once, which keeps the dereference
        // below away from a refused text.
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, row.value);
    }
}

TEST(duration, refuses_what_go_refuses_and_every_negative_in_gos_words) {
    struct Row {
        std::string text;
        std::string message;
    };
    // A unit runs up to the next digit or dot, so "1h-5m" complains of the unit "h-", and "1..5s"
    // has no unit between its two dots. A leading minus is refused even before zero. 2562048h is
    // 9223372800 s, past the limit of about 9223372036 s, so it is refused rather than wrapped.
    const std::vector<Row> rows{
        {"", "time: invalid duration \"\""},
        {"+", "time: invalid duration \"+\""},
        {"30", "time: missing unit in duration \"30\""},
        {"1h30", "time: missing unit in duration \"1h30\""},
        {"30x", "time: unknown unit \"x\" in duration \"30x\""},
        {"5 m", "time: unknown unit \" m\" in duration \"5 m\""},
        {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
        {"s", "time: invalid duration \"s\""},
        {".s", "time: invalid duration \".s\""},
        {"1..5s", "time: missing unit in duration \"1..5s\""},
        {"-5s", "duration \"-5s\" must not be negative"},
        {"-0", "duration \"-0\" must not be negative"},
        {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
        {"2562048h", "time: invalid duration \"2562048h\""},
        {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
        {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = crd::parse_duration(row.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), row.message);
    }
}

TEST(duration, reads_milliseconds_rounded_up_so_nothing_above_zero_reads_as_none) {
    EXPECT_EQ(crd::parse_duration_ms("1ns"), 1ms);
    // 1500us is 1.5 ms and goes up to 2 ms, while 1.5s is already whole in milliseconds and stays
    // 1500.
    EXPECT_EQ(crd::parse_duration_ms("1500us"), 2ms);
    EXPECT_EQ(crd::parse_duration_ms("1.5s"), 1500ms);
    EXPECT_EQ(crd::parse_duration_ms("0"), 0ms);
    EXPECT_FALSE(crd::parse_duration_ms("-1ms"));
}

TEST(duration, every_text_it_writes_is_short_and_reads_back_as_the_same_value) {
    struct Row {
        std::chrono::milliseconds value;
        std::string text;
    };
    // Hours are the largest unit, so 49h is not split into days. A zero unit is left out ("2h5s"),
    // but zero seconds stay when a fraction needs them ("1h0.5s"). Only trailing zeros of the
    // fraction go: 2050 ms gives "2.05s". A negative value is written as "0s", since the reader
    // refuses a minus sign.
    const std::vector<Row> rows{
        {0ms, "0s"},          {1ms, "1ms"},           {500ms, "500ms"},        {999ms, "999ms"},
        {1s, "1s"},           {1001ms, "1.001s"},     {2500ms, "2.5s"},        {2050ms, "2.05s"},
        {90s, "1m30s"},       {15min, "15m"},         {90min, "1h30m"},        {1h, "1h"},
        {2h + 5s, "2h5s"},    {1min + 250ms, "1m0.25s"}, {1h + 500ms, "1h0.5s"}, {49h + 1min + 1s + 1ms, "49h1m1.001s"},
        {-5s, "0s"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(crd::duration_text(row.value), row.text);
    }
    // Every millisecond of the first two seconds and of a minute's edge, and mixed values with
    // every unit: a fraction dropped or a unit misplaced anywhere shows here.
    std::vector<std::chrono::milliseconds> values;
    for (std::chrono::milliseconds value = 0ms; value <= 2s; value += 1ms) values.push_back(value);
    for (std::chrono::milliseconds value = 59s; value <= 61s; value += 1ms) values.push_back(value);
    const std::vector<std::chrono::milliseconds> below_an_hour{0ms, 1ms, 999ms, 1s, 59s + 999ms, 1min, 59min + 59s + 1ms};
    // Three hour counts with seven remainders add 21 values to the two runs of 2001 above.
    for (const std::chrono::hours hours : {1h, 23h, 100000h}) {
        for (const auto rest : below_an_hour) values.push_back(hours + rest);
    }
    for (const auto value : values) {
        const std::string text = crd::duration_text(value);
        const auto parsed = crd::parse_duration_ms(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        // ASSERT stops at the first mismatch, so one broken rule does not print thousands of
        // failures.
        ASSERT_EQ(*parsed, value) << text;
    }
}

}  // namespace
