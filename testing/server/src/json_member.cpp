/*
 * Looks the key up without throwing, so an absent member and a null or non-string one end alike.
 */
#include "json_member.hpp"

namespace testcluster {

std::string string_member(const boost::json::object& object, std::string_view key, std::string fallback) {
    const boost::json::value* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : fallback;
}

}  // namespace testcluster
