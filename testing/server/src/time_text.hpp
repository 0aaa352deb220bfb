// Times as the API server writes them in objects: RFC 3339 in UTC with whole seconds
// ("2026-01-01T00:00:00Z", metav1.Time), and read back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace testcluster {

using WallClock = std::chrono::system_clock;

std::string rfc3339(WallClock::time_point time);
std::string now_rfc3339();
// nullopt for a text that is not of that form.
std::optional<WallClock::time_point> parse_rfc3339(std::string_view text);

}  // namespace testcluster
