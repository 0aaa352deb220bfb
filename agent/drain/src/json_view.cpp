/*
 * Parses JSON text without throwing on bad syntax and walks nested objects by key. The typed
 * look-ups all go through value_at and then check the type they need, so they can be called on any
 * answer without checks beforehand.
 */
#include "json_view.hpp"

#include <boost/json/parse.hpp>

namespace drain::detail {

namespace json = boost::json;

std::expected<json::value, std::string> parse_json(std::string_view text) {
    boost::system::error_code failed;
    json::value parsed = json::parse(text, failed);
    if (failed) return std::unexpected("the answer is not JSON: " + failed.message());
    return parsed;
}

// The result points into `root` and is valid only as long as that value lives unchanged. An empty
// path gives `root` itself; arrays are not entered.
const json::value* value_at(const json::value& root, std::initializer_list<std::string_view> path) {
    const json::value* here = &root;
    for (auto key : path) {
        const auto* object = here->if_object();
        if (object == nullptr) return nullptr;
        here = object->if_contains(key);
        if (here == nullptr) return nullptr;
    }
    return here;
}

std::string text_at(const json::value& root, std::initializer_list<std::string_view> path) {
    const auto* found = value_at(root, path);
    if (found == nullptr || !found->is_string()) return {};
    return std::string(found->get_string());
}

bool true_at(const json::value& root, std::initializer_list<std::string_view> path) {
    const auto* found = value_at(root, path);
    return found != nullptr && found->is_bool() && found->get_bool();
}

std::optional<std::int64_t> integer_at(const json::value& root, std::initializer_list<std::string_view> path) {
    const auto* found = value_at(root, path);
    if (found == nullptr) return std::nullopt;
    if (found->is_int64()) return found->get_int64();
    // 9223372036854775808, one above INT64_MAX, would turn negative in the cast, so it yields
    // nothing. A number held as a double, such as 3.0, yields nothing either.
    if (found->is_uint64() && found->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(found->get_uint64());
    }
    return std::nullopt;
}

}  // namespace drain::detail
