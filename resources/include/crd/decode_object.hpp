// Reading one object of a resource kind from JSON text, by type (for generic callers).
#pragma once

#include <expected>
#include <string_view>

#include "jsonread/decode_error.hpp"

namespace crd {

// Instantiated for NodeOS and NodeInstance.
template <class T>
std::expected<T, jsonread::DecodeError> decode_object(std::string_view text);

}  // namespace crd
