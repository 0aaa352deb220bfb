// Durations as people read them in a phase or a log line, in the agent's one duration grammar:
// "15m", "1m30s", "2.5s", "300ms".
#pragma once

#include <chrono>
#include <string>

namespace drain::detail {

std::string duration_text(std::chrono::milliseconds duration);

}  // namespace drain::detail
