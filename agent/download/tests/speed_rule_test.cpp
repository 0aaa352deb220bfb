/*
 * Feeds a SpeedRule made-up arrivals on a made-up clock and checks when it first calls a transfer
 * too slow. At each step the bytes are reported before the judgement, so they count in the window
 * that ends there. No real time passes, which makes the limits exact.
 */
#include "speed_rule.hpp"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace download::detail {
namespace {

using std::chrono::milliseconds;

// 1 KiB/s over one second, judged every 250 ms for three seconds; each row says what arrives
// before the judgement at each step, and when (if ever) the transfer is first judged too slow.
TEST(SpeedRule, judges_the_last_window_against_the_minimum) {
    struct Row {
        const char* name;
        std::function<std::uint64_t(int step)> arriving;
        std::optional<milliseconds> slow_at;
        std::uint64_t slow_bytes = 0;
    };
    // Four steps fill a window: 4 * 256 = 1024 bytes just pass, 4 * 255 = 1020 do not. After the
    // fast start, the window ending at 1000 ms still holds the 1 MiB of step 1; the one ending at
    // 1250 ms holds steps 2 to 5, hence 4 bytes.
    const Row rows[] = {
        {"steady at twice the minimum", [](int) { return 512; }, std::nullopt},
        {"steady at exactly the minimum", [](int) { return 256; }, std::nullopt},
        {"nothing at all is judged once a whole window has passed", [](int) { return 0; }, milliseconds(1000)},
        {"a fast start, then a byte per step, ends a window after the start",
         [](int step) { return step == 1 ? 1 << 20 : 1; }, milliseconds(1250), 4},
        {"a pause shorter than a window between fast steps passes",
         [](int step) { return step % 4 == 0 ? 10000 : 0; }, std::nullopt},
        {"a drip of 255 bytes per step is just too slow", [](int) { return 255; }, milliseconds(1000), 1020},
    };
    const SpeedRule::Clock::time_point start{};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SpeedRule rule(1024, milliseconds(1000), start);
        std::optional<milliseconds> slow_at;
        std::optional<SpeedRule::Verdict> verdict;
        // Stops at the first verdict, so `slow_at` is the earliest one.
        for (int step = 1; step <= 12 && !verdict; ++step) {
            const auto now = start + milliseconds(250 * step);
            EXPECT_EQ(rule.next_judgement(), now);
            rule.received(row.arriving(step));
            verdict = rule.judge(now);
            if (verdict) slow_at = milliseconds(250 * step);
        }
        EXPECT_EQ(slow_at, row.slow_at);
        // A wrong or absent verdict has been reported above; there is nothing further to compare.
        if (!verdict || !row.slow_at) continue;
        EXPECT_EQ(verdict->span, milliseconds(1000));
        EXPECT_EQ(verdict->bytes, row.slow_bytes);
    }
}

}  // namespace
}  // namespace download::detail
