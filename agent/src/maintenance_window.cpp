/*
 * Turns the text of a maintenance window into weekdays, start and end minutes and a time zone, and
 * tells whether it is open at an instant or when it next opens. parse_window splits the text into
 * words and takes them in order as days, hours and zone; the first failure ends the parse with a
 * message that quotes the whole text. is_open shifts the UTC instant to local time before
 * comparing, and next_open finds its answer by asking is_open minute by minute.
 */
#include "maintenance_window.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace agent {
namespace {

// The position is the weekday number, matching weekday::c_encoding with Sunday as 0. Reordering
// the names would shift the days that is_open looks up.
constexpr std::array<std::string_view, 7> day_names{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr int minutes_per_day = 1440;

// Keeps empty parts: "a,,b" gives three and an empty text gives one, so the result has at least
// one element and front() and back() are valid on it. The parts are views into the caller's text
// and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<int> day_index(std::string_view name) {
    if (name.size() != 3) return std::nullopt;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto found = std::find(day_names.begin(), day_names.end(), lower);
    if (found == day_names.end()) return std::nullopt;
    return static_cast<int>(found - day_names.begin());
}

std::expected<std::array<bool, 7>, std::string> parse_days(std::string_view text) {
    std::array<bool, 7> days{};
    for (std::string_view item : split(text, ',')) {
        const auto range = split(item, '-');
        if (range.size() > 2) return std::unexpected(fmt::format("'{}' is not a day or a range of days", item));
        const auto first = day_index(range.front());
        const auto last = day_index(range.back());
        if (!first || !last) return std::unexpected(fmt::format("'{}' is not a day or a range of days (Mon-Fri)", item));
        // Walks forward and wraps after Saturday: Fri-Mon marks 5, 6, 0 and 1. The end test
        // follows the marking, so a single day, where first and last are equal, marks that day and
        // stops; as a loop condition it would leave out the last day.
        for (int day = *first;; day = (day + 1) % 7) {
            days[static_cast<std::size_t>(day)] = true;
            if (day == *last) break;
        }
    }
    return days;
}

// "HH:MM" with HH 00..24 ("24:00" only as an end).
std::optional<int> parse_minute(std::string_view text) {
    // The length is checked first because the fixed positions below are read without further
    // bounds checks.
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    for (std::size_t index : {0u, 1u, 3u, 4u}) {
        if (!std::isdigit(static_cast<unsigned char>(text[index]))) return std::nullopt;
    }
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (minutes > 59 || hours > 24 || (hours == 24 && minutes != 0)) return std::nullopt;
    return hours * 60 + minutes;
}

std::expected<void, std::string> parse_hours(std::string_view text, MaintenanceWindow& window) {
    const auto bounds = split(text, '-');
    const auto start = bounds.size() == 2 ? parse_minute(bounds[0]) : std::nullopt;
    const auto end = bounds.size() == 2 ? parse_minute(bounds[1]) : std::nullopt;
    // parse_minute accepts 24:00 as 1440, which is refused here as a start. The window is written
    // only after both checks pass: 22:00-04:00 stores 1320 and 240, and a start above the end is
    // how is_open recognises a window that crosses midnight.
    if (!start || !end || *start == minutes_per_day) {
        return std::unexpected(fmt::format("'{}' is not a time range such as 02:00-06:00", text));
    }
    if (*start == *end) return std::unexpected(fmt::format("'{}' is empty: it ends where it starts", text));
    window.start_minute = *start;
    window.end_minute = *end;
    return {};
}

}  // namespace

std::expected<MaintenanceWindow, std::string> parse_window(std::string_view text,
                                                           const std::filesystem::path& zoneinfo_dir) {
    std::vector<std::string_view> words;
    for (std::string_view word : split(text, ' ')) {
        if (!word.empty()) words.push_back(word);
    }
    auto fail = [&](const std::string& why) {
        return std::unexpected(fmt::format("maintenance window '{}': {}", text, why));
    };
    if (words.empty()) return fail("empty");
    MaintenanceWindow window;
    window.text = std::string(text);
    std::size_t next = 0;
    // Day names hold no colon, so a colon in the first word means the days were left out and the
    // hours come first.
    if (words[0].find(':') == std::string_view::npos) {
        auto days = parse_days(words[0]);
        if (!days) return fail(days.error());
        window.days = *days;
        next = 1;
    } else {
        window.days.fill(true);
    }
    if (next >= words.size()) return fail("no hours, such as 02:00-06:00");
    if (auto hours = parse_hours(words[next], window); !hours) return fail(hours.error());
    ++next;
    if (next < words.size()) {
        auto zone = TimeZone::load(words[next], zoneinfo_dir);
        if (!zone) return fail(zone.error());
        window.zone = std::move(*zone);
        ++next;
    }
    if (next < words.size()) return fail(fmt::format("unexpected '{}'", words[next]));
    return window;
}

// For "Fri 22:00-04:00", Saturday 03:00 local time is minute 180 of weekday 6. Saturday is not
// marked, but the previous day, 5, is and 180 is below 240, so the window is open. The end minute
// itself is already outside.
bool is_open(const MaintenanceWindow& window, std::chrono::sys_seconds instant) {
    using namespace std::chrono;
    const sys_seconds local = instant + seconds(window.zone.offset_at(instant));
    const sys_days day = floor<days>(local);
    const int minute = static_cast<int>(duration_cast<minutes>(local - day).count());
    const auto weekday_index = static_cast<std::size_t>(weekday(day).c_encoding());
    // Adding 6 modulo 7 steps back one day without going negative: Sunday, 0, gives 6.
    const auto previous_index = (weekday_index + 6) % 7;
    if (window.start_minute < window.end_minute) {
        return window.days[weekday_index] && minute >= window.start_minute && minute < window.end_minute;
    }
    return (window.days[weekday_index] && minute >= window.start_minute) ||
           (window.days[previous_index] && minute < window.end_minute);
}

std::chrono::sys_seconds next_open(const MaintenanceWindow& window, std::chrono::sys_seconds instant) {
    using namespace std::chrono;
    // Tested before rounding up, so an instant inside an open minute is returned unchanged,
    // seconds included.
    if (is_open(window, instant)) return instant;
    // Zone offsets are whole minutes, so the window opens on a minute of UTC; a week and a day of
    // minutes covers every weekday with room for a daylight-saving shift.
    sys_seconds candidate = ceil<minutes>(instant);
    for (int step = 0; step < 8 * minutes_per_day; ++step, candidate += minutes(1)) {
        if (is_open(window, candidate)) return candidate;
    }
    // A window with no day at all never opens; parse_window does not make one.
    return sys_seconds::max();
}

std::string utc_text(std::chrono::sys_seconds instant) {
    using namespace std::chrono;
    // floor rather than truncation keeps the time of day between 0 and 86399 seconds for instants
    // before 1970 too.
    const sys_days day = floor<days>(instant);
    const year_month_day date(day);
    const hh_mm_ss time(instant - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

}  // namespace agent
