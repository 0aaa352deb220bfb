/*
 * Reads a POSIX time zone rule such as "CET-1CEST,M3.5.0,M10.5.0/3" and tells the offset from UTC
 * in seconds at a given instant. ZoneRule::parse takes the text from left to right through a
 * Reader, and a part that does not fit ends the parse with an error quoting the whole text.
 * Offsets are kept as seconds east of UTC, the opposite sign to the text. offset_at then places
 * the two yearly changes with day_of and checks which side of them the instant falls on.
 */
#include "zone_rule.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace agent {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// A cursor over the rule text; each reader takes what it knows from the front.
class Reader {
public:
    // Holds a view, not a copy: the text must outlive the reader.
    explicit Reader(std::string_view text) : rest_(text) {}

    bool at_end() const { return rest_.empty(); }
    bool take(char wanted) {
        if (rest_.empty() || rest_.front() != wanted) return false;
        rest_.remove_prefix(1);
        return true;
    }
    bool next_is_digit_or_sign() const {
        return !rest_.empty() && (std::isdigit(static_cast<unsigned char>(rest_.front())) || rest_.front() == '+' ||
                                  rest_.front() == '-');
    }

    // "CET" or "<+0530>": only its presence matters here.
    bool name() {
        if (take('<')) {
            const auto close = rest_.find('>');
            // A quoted name must be closed and not empty, so "<>" is refused.
            if (close == std::string_view::npos || close == 0) return false;
            rest_.remove_prefix(close + 1);
            return true;
        }
        std::size_t length = 0;
        while (length < rest_.size() && std::isalpha(static_cast<unsigned char>(rest_[length]))) ++length;
        // An unquoted name needs three letters or more, and ends at the first character that is no
        // letter, as at the sign in "CET-1".
        if (length < 3) return false;
        rest_.remove_prefix(length);
        return true;
    }

    std::optional<int> number() {
        int value = 0;
        const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
        // from_chars reads a minus sign, so negative values are refused here; missing digits and
        // overflow arrive as an error. The cursor moves only on success.
        if (error != std::errc() || value < 0) return std::nullopt;
        rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()));
        return value;
    }

    // [+-]hh[:mm[:ss]] in seconds; hours up to 167 as rule times allow.
    std::optional<int> clock_time() {
        int sign = 1;
        if (take('-')) {
            sign = -1;
        } else {
            take('+');
        }
        const auto hours = number();
        if (!hours || *hours > 167) return std::nullopt;
        int seconds = *hours * 3600;
        // Minutes first, then seconds, each optional: "5:30" gives 18000 + 30 * 60 = 19800.
        for (int scale : {60, 1}) {
            if (!take(':')) break;
            const auto part = number();
            if (!part || *part > 59) return std::nullopt;
            seconds += *part * scale;
        }
        // The sign covers the whole time, so "-1:30" is -5400 and not -3600 + 1800.
        return sign * seconds;
    }

    std::optional<ZoneRule::DateRule> date_rule() {
        ZoneRule::DateRule rule;
        if (take('M')) {
            rule.form = ZoneRule::DateRule::Form::MonthWeekDay;
            const auto month = number();
            if (!month || *month < 1 || *month > 12 || !take('.')) return std::nullopt;
            const auto week = number();
            if (!week || *week < 1 || *week > 5 || !take('.')) return std::nullopt;
            const auto weekday = number();
            if (!weekday || *weekday > 6) return std::nullopt;
            rule.month = *month;
            rule.week = *week;
            rule.day = *weekday;
        } else {
            const bool julian1 = take('J');
            const auto day = number();
            // With J the days run from 1 to 365, without it from 0 to 365.
            if (!day || (julian1 && (*day < 1 || *day > 365)) || *day > 365) return std::nullopt;
            rule.form = julian1 ? ZoneRule::DateRule::Form::Julian1 : ZoneRule::DateRule::Form::Julian0;
            rule.day = *day;
        }
        // Without a time the rule keeps the default seconds of DateRule.
        if (take('/')) {
            const auto time = clock_time();
            if (!time) return std::nullopt;
            rule.seconds = *time;
        }
        return rule;
    }

private:
    std::string_view rest_;
};

// The local midnight of the rule's day in `year`, as days since the epoch.
sys_days day_of(const ZoneRule::DateRule& rule, int year) {
    using namespace std::chrono;
    const std::chrono::year y{year};
    switch (rule.form) {
    case ZoneRule::DateRule::Form::Julian0:
        // This form counts February 29th: day 59 is that day in a leap year and March 1st in any
        // other.
        return sys_days(y / January / 1) + days(rule.day);
    case ZoneRule::DateRule::Form::Julian1: {
        // Day 60 is always March 1st: February 29th is never counted.
        const int leap_skip = (y.is_leap() && rule.day >= 60) ? 1 : 0;
        return sys_days(y / January / 1) + days(rule.day - 1 + leap_skip);
    }
    case ZoneRule::DateRule::Form::MonthWeekDay:
        break;
    }
    const std::chrono::month m{static_cast<unsigned>(rule.month)};
    const sys_days first = sys_days(y / m / 1);
    const int first_weekday = static_cast<int>(weekday(first).c_encoding());
    // Days to the first wanted weekday, then whole weeks; adding 7 keeps the remainder from going
    // negative. For M3.2.0 in a March that begins on a Friday (5): (0 - 5 + 7) % 7 = 2, plus 7,
    // gives March 10th.
    sys_days day = first + days((rule.day - first_weekday + 7) % 7 + (rule.week - 1) * 7);
    // Week 5 means the last such weekday, so a day that spills into the next month steps back a
    // week. For M10.5.0 in an October that begins on a Tuesday, 5 + 28 days lands on November 3rd,
    // which becomes October 27th.
    const sys_days next_month = sys_days((y / m / 1) + months(1));
    while (day >= next_month) day -= days(7);
    return day;
}

}  // namespace

std::expected<ZoneRule, std::string> ZoneRule::parse(std::string_view text) {
    auto fail = [&] { return std::unexpected(fmt::format("cannot read the zone rule '{}'", text)); };
    Reader reader(text);
    ZoneRule rule;
    if (!reader.name()) return fail();
    const auto standard = reader.clock_time();
    if (!standard) return fail();
    // POSIX counts offsets west of UTC as positive.
    rule.standard_offset_ = -*standard;
    // A name and an offset alone mean no daylight time at all.
    if (reader.at_end()) return rule;
    if (!reader.name()) return fail();
    Daylight daylight;
    // Daylight time is one hour ahead unless the text gives its own offset: "EST5EDT" yields
    // -18000 and -14400.
    daylight.offset = rule.standard_offset_ + 3600;
    if (reader.next_is_digit_or_sign()) {
        const auto offset = reader.clock_time();
        if (!offset) return fail();
        daylight.offset = -*offset;
    }
    if (reader.at_end()) {
        // No dates given: the rules POSIX systems assume (second Sunday of March to the first of November).
        daylight.start = DateRule{DateRule::Form::MonthWeekDay, 0, 3, 2, 7200};
        daylight.end = DateRule{DateRule::Form::MonthWeekDay, 0, 11, 1, 7200};
    } else {
        // Both dates are required once a comma follows, and text left after the second is refused.
        if (!reader.take(',')) return fail();
        const auto start = reader.date_rule();
        if (!start || !reader.take(',')) return fail();
        const auto end = reader.date_rule();
        if (!end || !reader.at_end()) return fail();
        daylight.start = *start;
        daylight.end = *end;
    }
    rule.daylight_ = daylight;
    return rule;
}

int ZoneRule::offset_at(sys_seconds instant) const {
    if (!daylight_) return standard_offset_;
    // The year is taken from local standard time, as the rule's dates are local: 23:30 UTC on
    // December 31st at offset 3600 already belongs to the next year.
    const auto local_day = std::chrono::floor<days>(instant + std::chrono::seconds(standard_offset_));
    const int year = static_cast<int>(std::chrono::year_month_day(local_day).year());
    // The start is given in standard time, the end in daylight time.
    const sys_seconds start = sys_seconds(day_of(daylight_->start, year)) +
                              std::chrono::seconds(daylight_->start.seconds - standard_offset_);
    // An end at 3:00 with a daylight offset of 7200 falls at 10800 - 7200 = 3600, which is 01:00
    // UTC.
    const sys_seconds end =
        sys_seconds(day_of(daylight_->end, year)) + std::chrono::seconds(daylight_->end.seconds - daylight_->offset);
    // Where daylight time runs over the new year, the start comes after the end, so daylight is
    // everything outside the stretch from end to start. In both cases the start instant counts as
    // daylight and the end instant as standard.
    const bool in_daylight = start < end ? (instant >= start && instant < end) : !(instant >= end && instant < start);
    return in_daylight ? daylight_->offset : standard_offset_;
}

}  // namespace agent
