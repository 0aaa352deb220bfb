// The answer of a list request: list metadata and the objects in the server's order.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crd/list_meta.hpp"
#include "jsonread/decode_error.hpp"

namespace crd {

template <class T>
struct ResourceList {
    std::string api_version = "v1";  // taken when the answer holds apiVersion and kind as strings
    std::string kind = "List";
    ListMeta metadata;
    std::vector<T> items;
};

// Reads a list answer: an object; "items" required (array of T, or null for none); "metadata"
// read as ListMeta when present; other keys skipped. Instantiated for NodeOS and NodeInstance.
template <class T>
std::expected<ResourceList<T>, jsonread::DecodeError> decode_list(std::string_view text);

// Whether the text reads as decode_list reads it, with the same fault when it does not; keeps no
// item, so any length is checked in the memory of one.
template <class T>
std::expected<void, jsonread::DecodeError> check_list(std::string_view text);

}  // namespace crd
