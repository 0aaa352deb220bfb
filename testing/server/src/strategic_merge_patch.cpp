/*
 * Applies a patch document to a target by recursive merging and returns a new value, leaving the
 * target as it was. merge handles objects member by member and hands two known lists to
 * merge_list, which pairs items by a key and calls merge for each of them. Both share one path of
 * member names, which tells merge_key where in the document they are. The first error ends the
 * whole patch.
 */
#include "strategic_merge_patch.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <vector>

namespace testcluster {

namespace json = boost::json;

namespace {

// The merge key of the list at `path` (member names from the top), or empty: replaced whole.
std::string_view merge_key(const std::vector<std::string>& path) {
    // The full path must match from the top, so a conditions list nested deeper is replaced whole.
    if (path.size() == 2 && path[0] == "status" && path[1] == "conditions") return "type";
    if (path.size() == 2 && path[0] == "metadata" && path[1] == "ownerReferences") return "uid";
    return {};
}

const json::value* keyed(const json::value& item, std::string_view key) {
    const json::object* object = item.if_object();
    return object ? object->if_contains(key) : nullptr;
}

std::expected<json::value, std::string> merge(const json::value& target, const json::value& patch,
                                              std::vector<std::string>& path);

std::expected<json::value, std::string> merge_list(const json::value& target, const json::array& patch,
                                                   std::string_view key, std::vector<std::string>& path) {
    json::array result = target.is_array() ? target.as_array() : json::array{};
    for (const json::value& item : patch) {
        const json::value* wanted = keyed(item, key);
        if (!wanted) return std::unexpected(fmt::format("map: {} does not contain declared merge key: {}", json::serialize(item), key));
        json::value* existing = nullptr;
        // Compares key values, so a patch item also finds one that an earlier item of the same
        // patch added.
        for (json::value& have : result)
            if (const json::value* have_key = keyed(have, key); have_key && *have_key == *wanted) existing = &have;
        if (existing) {
            auto merged = merge(*existing, item, path);
            if (!merged) return merged;
            *existing = std::move(*merged);
        } else {
            // Merging into an empty object, instead of copying the item, drops its null members
            // and refuses its directives.
            auto added = merge(json::object{}, item, path);
            if (!added) return added;
            result.push_back(std::move(*added));
        }
    }
    return result;
}

std::expected<json::value, std::string> merge(const json::value& target, const json::value& patch,
                                              std::vector<std::string>& path) {
    // Scalars, and lists without a merge key, replace the target outright.
    if (!patch.is_object()) return patch;
    json::object result = target.is_object() ? target.as_object() : json::object{};
    for (const auto& [key, patch_value] : patch.as_object()) {
        // Must come before the general test for "$", which would refuse these entries.
        if (key.starts_with("$setElementOrder/")) continue;
        if (key.starts_with("$"))
            return std::unexpected(fmt::format("the test server applies a strategic merge patch as a merge patch and does "
                                               "not take the directive {}",
                                               std::string_view(key)));
        // Null deletes: {"a":1,"b":2} patched with {"a":null,"c":3} gives {"b":2,"c":3}. An absent
        // key is no error.
        if (patch_value.is_null()) {
            result.erase(key);
            continue;
        }
        const json::value* existing = result.if_contains(key);
        path.emplace_back(key);
        std::expected<json::value, std::string> merged;
        std::string_view list_key = merge_key(path);
        if (!list_key.empty() && patch_value.is_array())
            merged = merge_list(existing ? *existing : json::value{}, patch_value.as_array(), list_key, path);
        else
            merged = merge(existing ? *existing : json::value{}, patch_value, path);
        // Undone before the error check, so the path matches the caller's level on either way out.
        path.pop_back();
        if (!merged) return merged;
        result[key] = std::move(*merged);
    }
    return result;
}

}  // namespace

std::expected<json::value, std::string> strategic_merge_patch(const json::value& target, const json::value& patch) {
    std::vector<std::string> path;
    return merge(target, patch, path);
}

}  // namespace testcluster
