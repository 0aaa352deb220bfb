// The maintenance window of a node: the days and hours in which the agent may begin disruptive
// work, written as "Sat,Sun 02:00-06:00" or "Mon-Fri 22:00-04:00 Europe/Berlin" (UTC unless a
// zone is named). A window whose end is not after its start crosses midnight and belongs to the
// day it starts on: "Fri 22:00-04:00" is open from Friday 22:00 to Saturday 04:00. Hours are
// local wall-clock time, so a window keeps its hours across daylight-saving changes.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "time_zone.hpp"

namespace agent {

struct MaintenanceWindow {
    std::string text;                 // as given, for phase texts and logs
    std::array<bool, 7> days{};       // by weekday, 0 = Sunday
    int start_minute = 0;             // minutes after local midnight
    int end_minute = 0;               // 1..1440
    TimeZone zone = TimeZone::utc();
};

// Days are three-letter English names (any case), lists with commas and ranges with a dash
// (a range may wrap: "Fri-Mon"); without days the window is daily. Zone names are read from
// `zoneinfo_dir`.
std::expected<MaintenanceWindow, std::string> parse_window(std::string_view text,
                                                           const std::filesystem::path& zoneinfo_dir);

bool is_open(const MaintenanceWindow& window, std::chrono::sys_seconds instant);

// `instant` itself when the window is open then, else the first later minute in which it opens.
std::chrono::sys_seconds next_open(const MaintenanceWindow& window, std::chrono::sys_seconds instant);

// "2026-12-19T02:00:00Z"
std::string utc_text(std::chrono::sys_seconds instant);

}  // namespace agent
