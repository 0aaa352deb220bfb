#include "duration_text.hpp"

#include <gtest/gtest.h>

#include "crd/duration.hpp"

namespace drain::detail {
namespace {

using namespace std::chrono_literals;

// The drain writes these into phases ("drain timed out after 15m") and the agent's own flags
// take them back.
TEST(DurationText, reads_as_people_write_durations_and_as_the_agents_flags_take_them) {
    struct Row {
        std::chrono::milliseconds duration;
        const char* text;
    };
    const Row rows[] = {
        {0ms, "0s"},    {300ms, "300ms"}, {1s, "1s"}, {2500ms, "2.5s"},  {1050ms, "1.05s"},   {90s, "1m30s"},
        {15min, "15m"}, {1h, "1h"},     {1h + 5s, "1h5s"}, {2h + 30min, "2h30m"}, {1min + 500ms, "1m0.5s"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(duration_text(row.duration), row.text);
        EXPECT_EQ(crd::parse_duration_ms(duration_text(row.duration)), row.duration);
    }
}

}  // namespace
}  // namespace drain::detail
