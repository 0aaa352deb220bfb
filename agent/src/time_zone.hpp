// A time zone as the system's zoneinfo files describe it (the IANA names, "Europe/Berlin"), read
// by the agent itself: the standard library of this compiler has no time zone database, and a
// process that takes its zone from the environment (TZ) would share one global setting. Gives
// the offset from UTC at any instant, past the file's last listed transition by its rule text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zone_rule.hpp"

namespace agent {

class TimeZone {
public:
    static TimeZone utc();
    // Reads `name` below `zoneinfo_dir`. Names that leave the folder ("..", absolute paths) and
    // files that are not zoneinfo data are refused with a message that names the file.
    static std::expected<TimeZone, std::string> load(std::string_view name, const std::filesystem::path& zoneinfo_dir);
    // Reads zoneinfo data already in memory (a TZif file's bytes).
    static std::expected<TimeZone, std::string> from_tzif(std::string name, std::string_view bytes);

    const std::string& name() const { return name_; }
    // Seconds east of UTC at `instant`.
    int offset_at(std::chrono::sys_seconds instant) const;

private:
    std::string name_;
    std::vector<std::int64_t> transitions_;  // instants, ascending
    std::vector<int> offsets_;               // the offset from each transition on
    int initial_offset_ = 0;                 // before the first transition
    std::optional<ZoneRule> rule_;           // after the last one
};

}  // namespace agent
