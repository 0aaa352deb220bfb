#include "duration.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(Duration, reads_units_alone_and_combined_and_shows_them_back) {
    struct Row {
        std::string_view text;
        std::chrono::milliseconds value;
        std::string_view shown;
    };
    const std::vector<Row> rows{
        {"30s", 30s, "30s"},     {"5m", 5min, "5m"},         {"1h30m", 90min, "1h30m"},
        {"200ms", 200ms, "200ms"}, {"1m30s", 90s, "1m30s"},   {"90s", 90s, "1m30s"},
        {"2h0m5s", 2h + 5s, "2h5s"}, {"0", 0ms, "0s"},       {"1s500ms", 1500ms, "1s500ms"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_duration(row.text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, row.value);
        EXPECT_EQ(duration_text(*parsed), row.shown);
    }
}

TEST(Duration, refuses_what_is_not_a_duration) {
    for (std::string_view text : {"", "30", "s", "-5s", "+5s", "5x", "1m1h", "5s5s", "1.5h", "5 m", "99999999999999999h"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_duration(text));
    }
}

}  // namespace
}  // namespace agent
