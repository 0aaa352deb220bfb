// Durations as the agent's command line takes them and as it shows them in a phase or a log line:
// the one grammar of the crd library (Go's, as kubectl reads flags: "500ms", "2.5s", "1h30m"), so
// that what an administrator reads can be given back as a flag.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace agent {

// Whole milliseconds, rounded up; negatives are refused. The error says what was wrong.
std::expected<std::chrono::milliseconds, std::string> parse_duration(std::string_view text);

// The short text parse_duration reads back as the same value: "1h30m", "2.5s", "200ms", "0s".
std::string duration_text(std::chrono::milliseconds value);

}  // namespace agent
