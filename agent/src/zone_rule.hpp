// The rule a time zone follows beyond the transitions its zoneinfo file lists: the POSIX TZ text
// at the end of the file, such as "CET-1CEST,M3.5.0,M10.5.0/3" or "<+0530>-5:30". It answers one
// question: the offset from UTC at a given instant.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

class ZoneRule {
public:
    // The error names what could not be read.
    static std::expected<ZoneRule, std::string> parse(std::string_view text);

    // Seconds east of UTC in effect at `instant`.
    int offset_at(std::chrono::sys_seconds instant) const;

    // One end of daylight time: a day of the year and a time of day in the local time then in force.
    struct DateRule {
        enum class Form { Julian1, Julian0, MonthWeekDay };
        Form form = Form::MonthWeekDay;
        int day = 0;  // Jn: 1..365; n: 0..365; M form: weekday 0 (Sunday)..6
        int month = 0;
        int week = 0;  // 1..5, 5 = the last
        int seconds = 7200;
    };

private:
    struct Daylight {
        int offset = 0;
        DateRule start;
        DateRule end;
    };

    int standard_offset_ = 0;
    std::optional<Daylight> daylight_;
};

}  // namespace agent
