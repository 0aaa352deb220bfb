#include "duration_text.hpp"

#include <gtest/gtest.h>

namespace drain::detail {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, reads_as_people_write_durations) {
    struct Row {
        std::chrono::milliseconds duration;
        const char* text;
    };
    const Row rows[] = {
        {0ms, "0ms"}, {300ms, "300ms"}, {1s, "1s"},   {2500ms, "2.5s"},         {1050ms, "1.05s"},
        {90s, "1m30s"}, {15min, "15m"}, {1h, "1h"},   {1h + 5s, "1h5s"}, {2h + 30min, "2h30m"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(duration_text(row.duration), row.text);
    }
}

}  // namespace
}  // namespace drain::detail
