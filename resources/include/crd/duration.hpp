// Durations as text, in the one grammar that the agent's and the plugin's flags take and that
// every duration they print is written in: Go's time.ParseDuration, as kubectl reads its flags
// ("2.5s", "1h30m", "300ms", "1.5h", "0"; units ns, us, µs, ms, s, m and h, in any order).
// What either program prints can be given back to it as a flag.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace crd {

// The duration `text` names, to the nanosecond. A leading "+" is read as Go reads it; a "-" is
// refused, since no flag takes a negative duration. The error is Go's text ("time: missing unit
// in duration \"30\""), or says that the duration must not be negative.
std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text);

// The same in whole milliseconds, the agent's and the plugin's unit, rounded up so that a
// duration above zero never reads as none.
std::expected<std::chrono::milliseconds, std::string> parse_duration_ms(std::string_view text);

// The short form of a duration: "0s", "500ms", "2.5s", "15m", "1h30m", "1m0.25s". Hours, minutes
// and seconds each appear only when not zero, and seconds carry their fraction without trailing
// zeros. parse_duration_ms reads every text back as the same value. A negative value shows as
// "0s": nothing the agent waits for is negative.
std::string duration_text(std::chrono::milliseconds value);

}  // namespace crd
