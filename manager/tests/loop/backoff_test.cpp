/*
 * Checks the delays that Backoff hands out, with a clock moved by hand and a fixed random number,
 * so the expected values are exact. Each test advances the clock, draws a delay and compares it
 * with the doubling series. The clock has to move before a draw, because the time since the
 * previous draw decides whether the series goes on or starts again.
 */
#include "backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures.hpp"

namespace controller_loop {
namespace {

using namespace testing;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Draws `count` delays, advancing the clock by `gap` before each one.
std::vector<milliseconds> draws(Backoff& backoff, ManualClock& clock, int count, nanoseconds gap) {
    std::vector<milliseconds> delays;
    for (int i = 0; i < count; ++i) {
        clock.advance(gap);
        delays.push_back(duration_cast<milliseconds>(backoff.next_delay()));
    }
    return delays;
}

std::vector<milliseconds> ms(std::initializer_list<long> values) {
    std::vector<milliseconds> out;
    for (long value : values) out.emplace_back(value);
    return out;
}

TEST(Backoff, intervals_double_from_half_a_second_to_thirty_and_reset_to_point_eight_after_a_quiet_spell) {
    // With the random number 0.5 each delay is exactly the current interval.
    struct Row {
        const char* name;
        int warm_up_draws;
        nanoseconds quiet;
        std::vector<milliseconds> expected;
    };
    // After three warm-up draws of 500, 1000 and 2000 ms, a pause of exactly 120 s goes on with
    // 4000, while one nanosecond more restarts at 800.
    const std::vector<Row> rows = {
        {"first series after start", 0, 1s, ms({500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000})},
        {"series after more than 120 s", 3, 120s + 1ns, ms({800, 1600, 3200, 6400, 12800, 25600, 30000, 30000})},
        {"120 s exactly is no quiet spell", 3, 120s, ms({4000, 8000})},
        {"a reset from the cap", 9, 121s, ms({800, 1600})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock clock;
        FixedRandom random(0.5);
        Backoff backoff(clock, random);
        draws(backoff, clock, row.warm_up_draws, 1s);
        clock.advance(row.quiet);
        std::vector<milliseconds> delays{duration_cast<milliseconds>(backoff.next_delay())};
        // One draw fewer than expected, because the first delay was already taken straight after
        // the quiet spell.
        auto rest = draws(backoff, clock, static_cast<int>(row.expected.size()) - 1, 1s);
        delays.insert(delays.end(), rest.begin(), rest.end());
        EXPECT_EQ(delays, row.expected);
    }
}

TEST(Backoff, delays_span_zero_to_twice_the_interval) {
    ManualClock clock;
    FixedRandom random(0.0);
    Backoff backoff(clock, random);
    EXPECT_EQ(backoff.next_delay(), 0ns);

    // Ten failures in a row right after start wait at most 1, 2, 4, 8, 16, 32, 60, 60, 60, 60 s.
    random.value = 0.999'999'999'999;
    // A new object is needed, since the draw above already moved the other one along its series.
    Backoff fresh(clock, random);
    std::vector<long> longest;
    for (int i = 0; i < 10; ++i) {
        clock.advance(1s);
        // Rounded, not truncated: 500 ms doubled by a number just below one is slightly less than
        // 1 s and would be cut to 0.
        longest.push_back(std::chrono::round<std::chrono::seconds>(fresh.next_delay()).count());
    }
    EXPECT_EQ(longest, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60}));
    EXPECT_LE(fresh.next_delay(), 60s);
}

}  // namespace
}  // namespace controller_loop
