// The logger target of every line the drain writes.
#pragma once

#include <string_view>

namespace drain::detail {

inline constexpr std::string_view log_target = "nodeos_agent::drain";

}  // namespace drain::detail
