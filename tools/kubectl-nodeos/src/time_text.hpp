// Times and durations as text, the way kubectl takes and shows them: duration flags such as
// "30s", "1h30m" or "0" in the one grammar the agent's flags take too (crd/duration.hpp), the
// short ages of its tables ("45s", "5m12s", "3h"), and the RFC 3339 timestamps the API server
// writes into object metadata.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kubectl_nodeos {

// A duration flag's value, rounded up to milliseconds; a negative one is refused. The error text
// is kubectl's ("time: missing unit in duration \"30\"").
std::expected<std::chrono::milliseconds, std::string> parse_duration(std::string_view text);

// A duration as one would write it on the command line: "1h", "1h30m", "2.5s", "250ms", "0s".
std::string duration_text(std::chrono::milliseconds duration);

// The age column of kubectl's tables: "12s", "5m12s", "45m", "3h20m", "2d4h", "35d", "2y10d".
std::string age_text(std::chrono::seconds age);

// "2026-12-17T01:01:28Z", also with a fraction of a second and with a "+01:00" offset; none
// for anything else.
std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text);

}  // namespace kubectl_nodeos
