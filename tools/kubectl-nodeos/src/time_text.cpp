#include "time_text.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace kubectl_nodeos {
namespace {

using namespace std::chrono_literals;

struct Unit {
    std::string_view name;
    double nanoseconds;
};

// "µs" in both of its Unicode spellings (micro sign, Greek mu), as kubectl takes them.
constexpr std::array<Unit, 8> units{{{"ns", 1.0},
                                     {"us", 1e3},
                                     {"\u00b5s", 1e3},
                                     {"\u03bcs", 1e3},
                                     {"ms", 1e6},
                                     {"s", 1e9},
                                     {"m", 60e9},
                                     {"h", 3600e9}}};

// About 290 years: what a signed 64-bit count of nanoseconds holds.
constexpr double longest_duration_ns = 9.2e18;

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::size_t count_digits(std::string_view text) {
    std::size_t count = 0;
    while (count < text.size() && is_digit(text[count])) ++count;
    return count;
}

// Reads a fixed-width decimal field at `at`; none unless every character is a digit.
std::optional<int> field(std::string_view text, std::size_t at, std::size_t width) {
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t index = at; index < at + width; ++index) {
        if (!is_digit(text[index])) return std::nullopt;
        value = value * 10 + (text[index] - '0');
    }
    return value;
}

// The offset at the end of a timestamp ("Z", "+01:00", "-05:30") in seconds east of UTC.
std::optional<std::chrono::seconds> zone_offset(std::string_view zone) {
    if (zone == "Z" || zone == "z") return 0s;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const auto hours = field(zone, 1, 2);
    const auto minutes = field(zone, 4, 2);
    if (!hours || !minutes) return std::nullopt;
    const std::chrono::seconds offset = std::chrono::hours(*hours) + std::chrono::minutes(*minutes);
    return zone[0] == '+' ? offset : -offset;
}

}  // namespace

std::expected<std::chrono::milliseconds, std::string> parse_duration(std::string_view text) {
    const std::string quoted = fmt::format("\"{}\"", text);
    const auto invalid = [&] { return std::unexpected("time: invalid duration " + quoted); };
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest == "0") return 0ms;
    if (rest.empty()) return invalid();
    double total_ns = 0;
    while (!rest.empty()) {
        const std::size_t whole = count_digits(rest);
        std::size_t length = whole;
        std::size_t fraction = 0;
        if (length < rest.size() && rest[length] == '.') {
            fraction = count_digits(rest.substr(length + 1));
            length += 1 + fraction;
        }
        if (whole == 0 && fraction == 0) return invalid();
        double value = 0;
        std::from_chars(rest.data(), rest.data() + length, value);
        rest.remove_prefix(length);
        std::size_t unit_length = 0;
        while (unit_length < rest.size() && rest[unit_length] != '.' && !is_digit(rest[unit_length])) ++unit_length;
        const std::string_view unit_name = rest.substr(0, unit_length);
        if (unit_name.empty()) return std::unexpected("time: missing unit in duration " + quoted);
        const Unit* unit = nullptr;
        for (const Unit& candidate : units) {
            if (candidate.name == unit_name) unit = &candidate;
        }
        if (!unit) return std::unexpected(fmt::format("time: unknown unit \"{}\" in duration {}", unit_name, quoted));
        total_ns += value * unit->nanoseconds;
        if (total_ns > longest_duration_ns) return invalid();
        rest.remove_prefix(unit_length);
    }
    const auto milliseconds = std::chrono::milliseconds(static_cast<std::int64_t>(total_ns / 1e6));
    return negative ? -milliseconds : milliseconds;
}

std::string duration_text(std::chrono::milliseconds duration) {
    if (duration < 1s) return duration == 0ms ? "0s" : fmt::format("{}ms", duration.count());
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    const auto hours = total / 3600;
    const auto minutes = total / 60 % 60;
    const auto seconds = total % 60;
    std::string text;
    if (hours > 0) text += fmt::format("{}h", hours);
    if (minutes > 0) text += fmt::format("{}m", minutes);
    if (seconds > 0) text += fmt::format("{}s", seconds);
    return text;
}

std::string age_text(std::chrono::seconds age) {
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
    if (seconds < 120) return fmt::format("{}s", seconds);
    if (minutes < 10) return pair(minutes, 'm', seconds % 60, 's');
    if (hours < 3) return fmt::format("{}m", minutes);
    if (hours < 8) return pair(hours, 'h', minutes % 60, 'm');
    if (hours < 48) return fmt::format("{}h", hours);
    if (days < 8) return pair(days, 'd', hours % 24, 'h');
    if (days < 2 * 365) return fmt::format("{}d", days);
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
    if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok()) return std::nullopt;
    std::string_view zone = text.substr(19);
    if (!zone.empty() && zone.front() == '.') {
        const std::size_t digits = count_digits(zone.substr(1));
        if (digits == 0) return std::nullopt;
        zone.remove_prefix(1 + digits);
    }
    const auto offset = zone_offset(zone);
    if (!offset) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second) - *offset;
}

}  // namespace kubectl_nodeos
