// The failures of the NodeOS list and watch, as the loop yields them. A request failure keeps
// what the loop needs of the request layer's error: the status code of an error answer (for the
// 403 and 410 rules) and the error's debug text (for the outcome line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "crd/error_status.hpp"

namespace controller_loop {

struct ClusterFailure {
    std::optional<std::uint16_t> api_code;  // set only for an error answer with a Status body
    std::string debug;
};

struct ListFailed { ClusterFailure error; };
struct WatchOpenFailed { ClusterFailure error; };
struct ErrorEvent { crd::ErrorStatus status; };
struct StreamFailed { ClusterFailure error; };
struct MissingResourceVersion {};

using WatchFailure = std::variant<ListFailed, WatchOpenFailed, ErrorEvent, StreamFailed, MissingResourceVersion>;

// "ListFailed(<error debug>)", "ErrorEvent(ErrorStatus { ... })", "MissingResourceVersion", ...
std::string debug_text(const WatchFailure& failure);

}  // namespace controller_loop
