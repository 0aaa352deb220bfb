// The target every log line of the node agent names.
#pragma once

#include <string_view>

namespace agent {

inline constexpr std::string_view log_target = "nodeos_agent";

}  // namespace agent
