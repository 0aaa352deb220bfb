// Durations as the agent's command line writes them: "500ms", "30s", "5m", "1h30m". The same
// form is used to show a duration in a phase text or a log line, so what an administrator reads
// can be given back as a flag.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace agent {

// One or more <number><unit> parts, units h, m, s and ms, each unit at most once and in that
// order; "0" alone is zero. The error says what was wrong.
std::expected<std::chrono::milliseconds, std::string> parse_duration(std::string_view text);

// The shortest text parse_duration reads back as the same value: "1h30m", "45s", "200ms", "0s".
std::string duration_text(std::chrono::milliseconds value);

}  // namespace agent
