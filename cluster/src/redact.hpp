// Hiding the private keys that NodeOS objects carry in "clientkey" before an answer body is
// written into a log line or an error text. Works on any text, also on JSON that is cut off or
// malformed, since those are exactly the bodies that get logged.
#pragma once

#include <string>
#include <string_view>

namespace cluster::detail {

inline constexpr std::string_view redacted_placeholder = "\"<redacted>\"";

// The text with the value of every "clientkey" key replaced by the placeholder.
std::string redact_client_keys(std::string_view text);

}  // namespace cluster::detail
