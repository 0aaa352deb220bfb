/*
 * Checks how weekly window texts are read and answered, and how the local time beneath them is
 * worked out. The window tests turn a text into a MaintenanceWindow and ask is_open or next_open
 * about UTC instants, so the expected values do not depend on the machine's own zone. The zone
 * tests go one level lower, to TimeZone and ZoneRule. Tests that expect a named zone to load skip
 * where the zoneinfo folder lacks it; the rule texts need no files.
 */
#include "maintenance_window.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "zone_rule.hpp"

namespace agent {
namespace {

using namespace std::chrono;

// One of the expected refusal messages below spells this path out, so the two must change
// together.
const std::filesystem::path zoneinfo = "/usr/share/zoneinfo";

// Hours and minutes are added to midnight UTC, so the fields are UTC even in tests of a named
// zone: 22:00 in Berlin in winter is written as 21, 0.
sys_seconds at(int y, unsigned m, unsigned d, int hh, int mm) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm);
}

// An unreadable text fails the test without ending it: ASSERT_TRUE cannot stand in a function that
// returns a value. The default window lets the caller go on.
MaintenanceWindow window(std::string_view text) {
    auto parsed = parse_window(text, zoneinfo);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(MaintenanceWindow{});
}

bool zoneinfo_installed() { return std::filesystem::exists(zoneinfo / "Europe/Berlin"); }

// 2026-12-19 is a Saturday.
TEST(MaintenanceWindow, is_open_on_its_days_and_hours_including_across_midnight) {
    struct Row {
        const char* name;
        std::string_view window;
        sys_seconds instant;
        bool open;
    };
    // The start belongs to the window and the end does not: 02:00 is open, 06:00 is closed. A
    // window across midnight belongs to the day it starts on, so Saturday 03:59 is still Friday's
    // shift, while Monday 01:00 would be Sunday's, and Sunday is not in Mon-Fri. An end of 00:00
    // or 24:00 is the midnight that closes the day.
    const std::vector<Row> rows{
        {"weekend, inside", "Sat,Sun 02:00-06:00", at(2026, 12, 19, 3, 0), true},
        {"weekend, at the start", "Sat,Sun 02:00-06:00", at(2026, 12, 19, 2, 0), true},
        {"weekend, at the end", "Sat,Sun 02:00-06:00", at(2026, 12, 19, 6, 0), false},
        {"weekend, on Monday", "Sat,Sun 02:00-06:00", at(2026, 12, 21, 3, 0), false},
        {"night shift, Friday late", "Mon-Fri 22:00-04:00", at(2026, 12, 18, 23, 30), true},
        {"night shift, into Saturday", "Mon-Fri 22:00-04:00", at(2026, 12, 19, 3, 59), true},
        {"night shift, Saturday late", "Mon-Fri 22:00-04:00", at(2026, 12, 19, 23, 0), false},
        {"night shift, Monday early belongs to Sunday", "Mon-Fri 22:00-04:00", at(2026, 12, 21, 1, 0), false},
        {"wrapping range", "Fri-Mon 10:00-11:00", at(2026, 12, 20, 10, 30), true},
        {"wrapping range, Tuesday", "Fri-Mon 10:00-11:00", at(2026, 12, 22, 10, 30), false},
        {"daily", "23:00-00:00", at(2026, 12, 22, 23, 59), true},
        {"whole days", "sat 00:00-24:00", at(2026, 12, 19, 23, 59), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_open(window(row.window), row.instant), row.open);
    }
}

// An open window answers with the instant asked about, not with its start. A closed one answers
// with the coming start, exact to the second: 01:59:30 gives 02:00:00.
TEST(MaintenanceWindow, opens_next_at_the_first_minute_of_its_next_day) {
    const MaintenanceWindow weekend = window("Sat,Sun 02:00-06:00");
    EXPECT_EQ(next_open(weekend, at(2026, 12, 21, 12, 0)), at(2026, 12, 26, 2, 0));
    EXPECT_EQ(next_open(weekend, at(2026, 12, 19, 4, 0)), at(2026, 12, 19, 4, 0)) << "open now";
    EXPECT_EQ(next_open(weekend, at(2026, 12, 19, 1, 59) + seconds(30)), at(2026, 12, 19, 2, 0));
    EXPECT_EQ(utc_text(at(2026, 12, 26, 2, 0)), "2026-12-26T02:00:00Z");
}

TEST(MaintenanceWindow, keeps_local_hours_of_a_named_zone_across_daylight_saving) {
    if (!zoneinfo_installed()) GTEST_SKIP() << "no zoneinfo database on this machine";
    const MaintenanceWindow berlin = window("Mon-Fri 22:00-04:00 Europe/Berlin");
    // Winter: UTC+1. Monday 2026-12-21 22:00 local is 21:00 UTC.
    EXPECT_FALSE(is_open(berlin, at(2026, 12, 21, 20, 59)));
    EXPECT_TRUE(is_open(berlin, at(2026, 12, 21, 21, 0)));
    EXPECT_EQ(next_open(berlin, at(2026, 12, 21, 12, 0)), at(2026, 12, 21, 21, 0));
    // Summer: UTC+2. Monday 2026-07-06 22:00 local is 20:00 UTC.
    EXPECT_EQ(next_open(berlin, at(2026, 7, 6, 12, 0)), at(2026, 7, 6, 20, 0));
    // Across the change on Sunday 2026-03-29 (02:00 local becomes 03:00): Friday's window opens at
    // 21:00 UTC, the next Monday's at 20:00 UTC.
    EXPECT_EQ(next_open(berlin, at(2026, 3, 27, 12, 0)), at(2026, 3, 27, 21, 0));
    // Friday's window ended on Saturday at 04:00 local, 03:00 UTC, so by Saturday noon the next
    // start is Monday's, already in summer time.
    EXPECT_EQ(next_open(berlin, at(2026, 3, 28, 12, 0)), at(2026, 3, 30, 20, 0));
    // A window wholly inside the skipped hour does not open that day.
    const MaintenanceWindow skipped = window("Sun 02:15-02:45 Europe/Berlin");
    // The following Sunday has a 02:15 again, and at UTC+2 that is 00:15 UTC.
    EXPECT_EQ(next_open(skipped, at(2026, 3, 28, 12, 0)), at(2026, 4, 5, 0, 15)) << "no 02:15 on 2026-03-29";
}

TEST(MaintenanceWindow, reads_zones_beyond_the_listed_transitions_by_their_rule) {
    if (!zoneinfo_installed()) GTEST_SKIP() << "no zoneinfo database on this machine";
    const auto berlin = TimeZone::load("Europe/Berlin", zoneinfo);
    ASSERT_TRUE(berlin) << berlin.error();
    // Offsets are seconds east of UTC. Sydney's summer falls in January, so its larger offset
    // comes first, and Kolkata shows an offset that is not a whole hour.
    EXPECT_EQ(berlin->offset_at(at(2061, 7, 1, 0, 0)), 7200);
    EXPECT_EQ(berlin->offset_at(at(2061, 12, 1, 0, 0)), 3600);
    const auto sydney = TimeZone::load("Australia/Sydney", zoneinfo);
    ASSERT_TRUE(sydney) << sydney.error();
    EXPECT_EQ(sydney->offset_at(at(2061, 1, 15, 0, 0)), 11 * 3600);
    EXPECT_EQ(sydney->offset_at(at(2061, 7, 15, 0, 0)), 10 * 3600);
    const auto kolkata = TimeZone::load("Asia/Kolkata", zoneinfo);
    ASSERT_TRUE(kolkata) << kolkata.error();
    EXPECT_EQ(kolkata->offset_at(at(2026, 1, 1, 0, 0)), 5 * 3600 + 1800);
}

TEST(ZoneRule, computes_daylight_time_from_the_rule_text) {
    struct Row {
        std::string_view rule;
        sys_seconds instant;
        int offset;
    };
    // The sign in a rule is opposite to that of the offset returned: CET-1 gives 3600, EST5 gives
    // -18000. A change without a time falls at 02:00 on the clock in force until then, so 02:00
    // CET and 03:00 CEST are both 01:00 UTC. J60 is 1 March in leap years too, whereas a bare 59
    // counts from zero and includes 29 February, which is the day it names in 2032.
    const std::vector<Row> rows{
        // The last Sunday of March 2030 is the 31st; the change is at 01:00 UTC.
        {"CET-1CEST,M3.5.0,M10.5.0/3", at(2030, 3, 31, 0, 59), 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", at(2030, 3, 31, 1, 0), 7200},
        // The last Sunday of October 2030 is the 27th; back at 01:00 UTC.
        {"CET-1CEST,M3.5.0,M10.5.0/3", at(2030, 10, 27, 0, 59), 7200},
        {"CET-1CEST,M3.5.0,M10.5.0/3", at(2030, 10, 27, 1, 0), 3600},
        {"EST5EDT,M3.2.0,M11.1.0", at(2030, 7, 1, 0, 0), -4 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", at(2030, 1, 1, 0, 0), -5 * 3600},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", at(2030, 1, 1, 0, 0), 11 * 3600},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", at(2030, 6, 1, 0, 0), 10 * 3600},
        {"<+0545>-5:45", at(2030, 6, 1, 0, 0), 5 * 3600 + 45 * 60},
        {"<-03>3", at(2030, 6, 1, 0, 0), -3 * 3600},
        {"XXX0YYY,J60,J300", at(2030, 3, 1, 1, 59), 0},
        {"XXX0YYY,J60,J300", at(2030, 3, 1, 2, 0), 3600},
        {"XXX0YYY,59,300", at(2032, 2, 29, 2, 0), 3600},
        {"XXX0YYY,59,300", at(2032, 2, 28, 23, 0), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        const auto rule = ZoneRule::parse(row.rule);
        ASSERT_TRUE(rule) << rule.error();
        EXPECT_EQ(rule->offset_at(row.instant), row.offset);
    }
    // In turn: nothing, a name of one letter, no offset, a month 13, a start of daylight time
    // without its end, and a weekday 7 where Sunday is 0.
    for (std::string_view bad : {"", "C-1", "CET", "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,M3.5.0", "CET-1CEST,M3.5.7,M10.5.0"}) {
        EXPECT_FALSE(ZoneRule::parse(bad)) << bad;
    }
}

TEST(MaintenanceWindow, refuses_what_it_cannot_read) {
    struct Row {
        std::string_view text;
        std::string message;
    };
    // Messages are compared whole. 24:00 is refused here as a start, although it is accepted as an
    // end in the table of open hours.
    const std::vector<Row> rows{
        {"", "maintenance window '': empty"},
        {"Sat", "maintenance window 'Sat': no hours, such as 02:00-06:00"},
        {"Sat,Funday 02:00-06:00", "maintenance window 'Sat,Funday 02:00-06:00': 'Funday' is not a day or a range of days (Mon-Fri)"},
        {"Mon-Tue-Wed 02:00-06:00", "maintenance window 'Mon-Tue-Wed 02:00-06:00': 'Mon-Tue-Wed' is not a day or a range of days"},
        {"Sat 2:00-6:00", "maintenance window 'Sat 2:00-6:00': '2:00-6:00' is not a time range such as 02:00-06:00"},
        {"Sat 02:00-02:00", "maintenance window 'Sat 02:00-02:00': '02:00-02:00' is empty: it ends where it starts"},
        {"Sat 24:00-02:00", "maintenance window 'Sat 24:00-02:00': '24:00-02:00' is not a time range such as 02:00-06:00"},
        {"Sat 02:00-06:60", "maintenance window 'Sat 02:00-06:60': '02:00-06:60' is not a time range such as 02:00-06:00"},
        {"Sat 02:00-06:00 ../../etc/passwd", "maintenance window 'Sat 02:00-06:00 ../../etc/passwd': '../../etc/passwd' is not a time zone name"},
        {"Sat 02:00-06:00 Mars/Olympus", "maintenance window 'Sat 02:00-06:00 Mars/Olympus': time zone Mars/Olympus: cannot read "
                                          "/usr/share/zoneinfo/Mars/Olympus (is the zoneinfo database installed? TZDIR names another folder)"},
        {"Sat 02:00-06:00 UTC extra", "maintenance window 'Sat 02:00-06:00 UTC extra': unexpected 'extra'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_window(row.text, zoneinfo);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), row.message);
    }
    // These bytes begin as zoneinfo data does but stop short of a full header, so checking the
    // first letters alone would not refuse them.
    const auto not_zoneinfo = TimeZone::from_tzif("Broken", "TZif2 and then nothing");
    ASSERT_FALSE(not_zoneinfo);
    EXPECT_EQ(not_zoneinfo.error(), "time zone Broken: not zoneinfo data");
}

}  // namespace
}  // namespace agent
