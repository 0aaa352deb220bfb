// Reading the objects of a change history: a member at a path of keys, as text, number or flag,
// with a missing member or one of another type read as absent. The objects are the server's, but
// a history replay must not stop at the first odd one, so nothing here throws.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace chaos {

using JsonPath = std::initializer_list<std::string_view>;

const boost::json::value* member_at(const boost::json::value& value, JsonPath path);
std::string text_at(const boost::json::value& value, JsonPath path);
std::optional<std::int64_t> integer_at(const boost::json::value& value, JsonPath path);
bool flag_at(const boost::json::value& value, JsonPath path);

}  // namespace chaos
