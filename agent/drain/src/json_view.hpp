// Reading the few fields the drain needs out of Kubernetes objects and Status answers: a parse
// that reports its failure as text, and look-ups that treat a missing key, a null and a value of
// another type alike, since objects of every version carry more than we read and omit what is
// empty.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace drain::detail {

std::expected<boost::json::value, std::string> parse_json(std::string_view text);

// The value under the path of object keys, or null when a step is missing or not an object.
const boost::json::value* value_at(const boost::json::value& root, std::initializer_list<std::string_view> path);

// The text under the path; empty when absent or not a string.
std::string text_at(const boost::json::value& root, std::initializer_list<std::string_view> path);

// True only for a boolean true under the path.
bool true_at(const boost::json::value& root, std::initializer_list<std::string_view> path);

// The integer under the path, when there is one.
std::optional<std::int64_t> integer_at(const boost::json::value& root, std::initializer_list<std::string_view> path);

}  // namespace drain::detail
