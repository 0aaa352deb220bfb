/*
 * Reads and writes durations, ages and timestamps as text. Durations go straight to the shared crd
 * functions, and ages run down a ladder of thresholds that picks one or two units. A timestamp is
 * read by fixed positions: separators first, then each number through field, then the fraction is
 * skipped and the result of zone_offset subtracted, which leaves UTC. No state is kept between
 * calls.
 */
#include "time_text.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "crd/duration.hpp"

namespace kubectl_nodeos {
namespace {

using namespace std::chrono_literals;

// The cast matters: std::isdigit is undefined for a negative char, which a non-ASCII byte can be.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::size_t count_digits(std::string_view text) {
    std::size_t count = 0;
    while (count < text.size() && is_digit(text[count])) ++count;
    return count;
}

// Reads a fixed-width decimal field at `at`; none unless every character is a digit.
std::optional<int> field(std::string_view text, std::size_t at, std::size_t width) {
    // Keeps the loop below from indexing past the end of the view.
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t index = at; index < at + width; ++index) {
        // Signs and spaces are refused too, so "+1" is no two-digit field.
        if (!is_digit(text[index])) return std::nullopt;
        value = value * 10 + (text[index] - '0');
    }
    return value;
}

// The offset at the end of a timestamp ("Z", "+01:00", "-05:30") in seconds east of UTC.
std::optional<std::chrono::seconds> zone_offset(std::string_view zone) {
    if (zone == "Z" || zone == "z") return 0s;
    // The size is tested first because the indexing after it needs all six characters.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const auto hours = field(zone, 1, 2);
    const auto minutes = field(zone, 4, 2);
    if (!hours || !minutes) return std::nullopt;
    const std::chrono::seconds offset = std::chrono::hours(*hours) + std::chrono::minutes(*minutes);
    // East is positive: "+01:00" gives 3600, which parse_timestamp subtracts, so 02:01:28+01:00
    // becomes 01:01:28 UTC.
    return zone[0] == '+' ? offset : -offset;
}

}  // namespace

std::expected<std::chrono::milliseconds, std::string> parse_duration(std::string_view text) {
    return crd::parse_duration_ms(text);
}

std::string duration_text(std::chrono::milliseconds duration) { return crd::duration_text(duration); }

std::string age_text(std::chrono::seconds age) {
    // A negative age, as from a timestamp ahead of the local clock, shows as "0s".
    const std::int64_t seconds = age.count() < 0 ? 0 : age.count();
    const std::int64_t minutes = seconds / 60;
    const std::int64_t hours = seconds / 3600;
    const std::int64_t days = hours / 24;
    const std::int64_t years = days / 365;
    // Each pair: the larger unit, then the smaller one only when it is not zero.
    const auto pair = [](std::int64_t large, char large_unit, std::int64_t small, char small_unit) {
        return small == 0 ? fmt::format("{}{}", large, large_unit)
                          : fmt::format("{}{}{}{}", large, large_unit, small, small_unit);
    };
    // The order of the tests matters, as each relies on the earlier ones having failed. 119
    // seconds give "119s", 120 give "2m" and 312 give "5m12s".
    if (seconds < 120) return fmt::format("{}s", seconds);
    if (minutes < 10) return pair(minutes, 'm', seconds % 60, 's');
    // From ten minutes up to three hours the seconds are dropped: 2h59m shows as "179m".
    if (hours < 3) return fmt::format("{}m", minutes);
    if (hours < 8) return pair(hours, 'h', minutes % 60, 'm');
    if (hours < 48) return fmt::format("{}h", hours);
    if (days < 8) return pair(days, 'd', hours % 24, 'h');
    if (days < 2 * 365) return fmt::format("{}d", days);
    // A year counts as 365 days, so 740 days give "2y10d".
    if (years < 8) return pair(years, 'y', days % 365, 'd');
    return fmt::format("{}y", years);
}

std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SS", then an optional fraction, then the zone.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto year = field(text, 0, 4);
    const auto month = field(text, 5, 2);
    const auto day = field(text, 8, 2);
    const auto hour = field(text, 11, 2);
    const auto minute = field(text, 14, 2);
    const auto second = field(text, 17, 2);
    // The empty checks come before the dereferences. Second 60 is let through for leap seconds and
    // carries over in the sum below: 23:59:60 becomes midnight of the next day.
    if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // Month and day have had no range check until here; this refuses month 13 and 30 February.
    if (!date.ok()) return std::nullopt;
    std::string_view zone = text.substr(19);
    if (!zone.empty() && zone.front() == '.') {
        const std::size_t digits = count_digits(zone.substr(1));
        if (digits == 0) return std::nullopt;
        // The fraction is cut off, not rounded: ".999Z" leaves "Z" and the same second.
        zone.remove_prefix(1 + digits);
    }
    const auto offset = zone_offset(zone);
    if (!offset) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second) - *offset;
}

}  // namespace kubectl_nodeos
