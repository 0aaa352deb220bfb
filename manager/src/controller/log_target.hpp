// The log target every line of the controller module is written under.
#pragma once

#include <string_view>

namespace controller {

inline constexpr std::string_view log_target = "up_manager::controller";

}  // namespace controller
