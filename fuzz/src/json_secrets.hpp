// Finding the secret values of a JSON text (the strings under a "clientkey" key, however the key
// is spelt with escapes), also in text that is cut off or malformed, as answer bodies may be.
#pragma once

#include <string_view>
#include <vector>

#include "properties.hpp"

namespace fuzz {

// The overwritable string values under "clientkey" keys, in the order they appear.
std::vector<SecretSpan> clientkey_values(std::string_view text);

}  // namespace fuzz
