// Reading one string member of a JSON object that clients may have left out or given another type.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace testcluster {

// The member `key` when it is a string, else `fallback`.
std::string string_member(const boost::json::object& object, std::string_view key, std::string fallback = {});

}  // namespace testcluster
