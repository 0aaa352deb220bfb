#include "history_json.hpp"

namespace chaos {

const boost::json::value* member_at(const boost::json::value& value, JsonPath path) {
    const boost::json::value* current = &value;
    for (std::string_view key : path) {
        if (!current->is_object()) return nullptr;
        current = current->as_object().if_contains(key);
        if (current == nullptr) return nullptr;
    }
    return current;
}

std::string text_at(const boost::json::value& value, JsonPath path) {
    const boost::json::value* member = member_at(value, path);
    return member && member->is_string() ? std::string(member->as_string()) : std::string{};
}

std::optional<std::int64_t> integer_at(const boost::json::value& value, JsonPath path) {
    const boost::json::value* member = member_at(value, path);
    if (member && member->is_int64()) return member->as_int64();
    if (member && member->is_uint64()) return static_cast<std::int64_t>(member->as_uint64());
    return std::nullopt;
}

bool flag_at(const boost::json::value& value, JsonPath path) {
    const boost::json::value* member = member_at(value, path);
    return member && member->is_bool() && member->as_bool();
}

}  // namespace chaos
