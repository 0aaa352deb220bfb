/*
 * Turns clock times into whole-second UTC text and back, so a fraction of a second does not
 * survive the round trip.
 */
#include "time_text.hpp"

#include <ctime>
#include <cstdio>

namespace testcluster {

std::string rfc3339(WallClock::time_point time) {
    std::time_t seconds = WallClock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string now_rfc3339() { return rfc3339(WallClock::now()); }

std::optional<WallClock::time_point> parse_rfc3339(std::string_view text) {
    std::tm utc{};
    int consumed = 0;
    std::string copy(text);
    // The %n count is stored only once the Z has matched, so a missing Z leaves it 0 and trailing
    // text leaves it short of the size; both give nullopt.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                    &utc.tm_min, &utc.tm_sec, &consumed) != 6 ||
        consumed != static_cast<int>(copy.size()))
        return std::nullopt;
    // A tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return WallClock::from_time_t(timegm(&utc));
}

}  // namespace testcluster
