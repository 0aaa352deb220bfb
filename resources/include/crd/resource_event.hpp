// One event of a watch stream, read from one line of the stream.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "crd/error_status.hpp"
#include "jsonread/decode_error.hpp"

namespace crd {

template <class T>
struct Added { T object; };
template <class T>
struct Modified { T object; };
template <class T>
struct Deleted { T object; };

struct Bookmark {
    std::string resource_version;
    std::map<std::string, std::string> annotations;  // empty when absent
};

struct ErrorEvent {
    ErrorStatus status;
};

template <class T>
using ResourceEvent = std::variant<Added<T>, Modified<T>, Deleted<T>, Bookmark, ErrorEvent>;

// Reads one watch line: an object with "type" and "object" in either order, both required and
// each at most once. A failure whose kind is Eof means the line was cut off. Instantiated for
// NodeOS and NodeInstance.
template <class T>
std::expected<ResourceEvent<T>, jsonread::DecodeError> decode_event(std::string_view line);

}  // namespace crd
