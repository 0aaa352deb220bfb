/*
 * Applies two patch formats to JSON values and sorts object keys recursively. A merge patch is
 * folded by recursion into a copy of the target. A JSON patch runs its operations in order on one
 * working copy: a path is split into tokens, resolved to a node or its parent, and changed there,
 * so a later operation sees what earlier ones did. Failures travel back as a PatchFailure, whose
 * flag separates a malformed patch from one that does not fit the document.
 */
#include "json_patch.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace testcluster {

namespace json = boost::json;

// Target {"a":1,"b":{"x":1,"y":2}} with patch {"a":null,"b":{"x":5}} gives {"b":{"x":5,"y":2}}:
// null deletes, nested objects merge, and anything else, arrays included, replaces the old value
// whole.
boost::json::value merge_patch(const json::value& target, const json::value& patch) {
    if (!patch.is_object()) return patch;
    // A target that is not an object counts as an empty one, so nulls nested in the patch are
    // still stripped when the target has nothing there.
    json::object result = target.is_object() ? target.as_object() : json::object{};
    for (const auto& [key, patch_value] : patch.as_object()) {
        if (patch_value.is_null()) {
            result.erase(key);
            continue;
        }
        const json::value* existing = result.if_contains(key);
        // The right side is evaluated before result[key] can insert a member, so `existing` is
        // still valid while it is copied.
        result[key] = merge_patch(existing ? *existing : json::value{}, patch_value);
    }
    return result;
}

// Array elements keep their order; only objects are rearranged, at any depth.
void sort_keys(json::value& value) {
    if (value.is_array()) {
        for (auto& element : value.as_array()) sort_keys(element);
        return;
    }
    if (!value.is_object()) return;
    auto& object = value.as_object();
    std::vector<std::pair<std::string, json::value>> entries;
    entries.reserve(object.size());
    for (auto& [key, member] : object) {
        // Must come before the move below, which empties `member`.
        sort_keys(member);
        entries.emplace_back(std::string(key), std::move(member));
    }
    // Compares bytes, so "B" sorts before "a". Ties cannot occur, as an object holds a key only
    // once.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::object sorted;
    sorted.reserve(entries.size());
    for (auto& [key, member] : entries) sorted.emplace(key, std::move(member));
    object = std::move(sorted);
}

namespace {

using Outcome = std::expected<void, PatchFailure>;

std::unexpected<PatchFailure> not_applicable(std::string message) {
    return std::unexpected(PatchFailure{false, std::move(message)});
}
std::unexpected<PatchFailure> malformed(std::string message) {
    return std::unexpected(PatchFailure{true, std::move(message)});
}

// Splits "/a~1b/0" into "a/b" and "0". An empty pointer gives no tokens and means the whole
// document, while "/" gives one empty token, a member whose key is "".
std::optional<std::vector<std::string>> parse_pointer(std::string_view pointer) {
    std::vector<std::string> tokens;
    if (pointer.empty()) return tokens;
    if (pointer.front() != '/') return std::nullopt;
    std::string current;
    // Runs one step past the end so that the last token is pushed like the ones before a slash.
    for (std::size_t i = 1; i <= pointer.size(); ++i) {
        if (i == pointer.size() || pointer[i] == '/') {
            tokens.push_back(std::move(current));
            current.clear();
        } else if (pointer[i] == '~') {
            // A tilde is valid only as ~0 (a tilde) or ~1 (a slash); one at the end of the pointer
            // is refused too.
            if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return std::nullopt;
            current += pointer[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            current += pointer[i];
        }
    }
    return tokens;
}

// Index of an array element; `allow_end` admits "-" and the size itself (for add).
std::optional<std::size_t> array_index(const json::array& array, const std::string& token, bool allow_end) {
    if (token == "-") return allow_end ? std::optional(array.size()) : std::nullopt;
    // Refuses leading zeros: "0" is an index, "01" is not.
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
    std::size_t index = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
    // Catches overflow as well as trailing characters such as "1x".
    if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    // With three elements, 3 passes only with `allow_end`, and 4 never does.
    if (index > array.size() || (!allow_end && index == array.size())) return std::nullopt;
    return index;
}

// Follows the first `count` tokens; callers pass one less than the size to get the parent. The
// pointer leads into `root`, so it must not be used after a change that moves or erases that node.
json::value* resolve(json::value& root, const std::vector<std::string>& tokens, std::size_t count) {
    json::value* node = &root;
    for (std::size_t i = 0; i < count; ++i) {
        if (node->is_object()) {
            node = node->as_object().if_contains(tokens[i]);
        } else if (node->is_array()) {
            auto index = array_index(node->as_array(), tokens[i], false);
            node = index ? &node->as_array()[*index] : nullptr;
        } else {
            node = nullptr;
        }
        if (!node) return nullptr;
    }
    return node;
}

// Only the last token may name something new; the parent must already exist. `text` is the
// original pointer, kept for the messages.
Outcome add_at(json::value& root, const std::vector<std::string>& path, json::value value, std::string_view text) {
    if (path.empty()) {
        root = std::move(value);
        return {};
    }
    json::value* parent = resolve(root, path, path.size() - 1);
    if (!parent) return not_applicable(fmt::format("add operation does not apply: doc is missing path: \"{}\"", text));
    if (parent->is_object()) {
        // An existing member is overwritten, not reported as a conflict.
        parent->as_object()[path.back()] = std::move(value);
        return {};
    }
    if (parent->is_array()) {
        auto& array = parent->as_array();
        auto index = array_index(array, path.back(), true);
        if (!index) return not_applicable(fmt::format("add operation does not apply: index out of range: \"{}\"", text));
        // Inserts before the index: 9 added at "/1" of [1,2] gives [1,9,2]. An index equal to the
        // size appends.
        array.insert(array.begin() + static_cast<std::ptrdiff_t>(*index), std::move(value));
        return {};
    }
    return not_applicable(fmt::format("add operation does not apply: doc is missing path: \"{}\"", text));
}

// Hands back the removed value so that a move can add it elsewhere. An empty path has no parent,
// so removing the whole document is reported as a missing path.
std::expected<json::value, PatchFailure> remove_at(json::value& root, const std::vector<std::string>& path,
                                                   std::string_view op, std::string_view text) {
    json::value* parent = path.empty() ? nullptr : resolve(root, path, path.size() - 1);
    auto missing = [&] { return not_applicable(fmt::format("{} operation does not apply: doc is missing path: \"{}\"", op, text)); };
    if (!parent) return missing();
    if (parent->is_object()) {
        auto& object = parent->as_object();
        auto found = object.find(path.back());
        if (found == object.end()) return missing();
        json::value removed = std::move(found->value());
        object.erase(found);
        return removed;
    }
    if (parent->is_array()) {
        auto& array = parent->as_array();
        auto index = array_index(array, path.back(), false);
        if (!index) return missing();
        json::value removed = std::move(array[*index]);
        array.erase(array.begin() + static_cast<std::ptrdiff_t>(*index));
        return removed;
    }
    return missing();
}

// Shape errors in `op`, `path` and the pointer are reported before the operation name is looked
// at, so an unknown operation with a bad pointer gets the pointer message.
Outcome apply_operation(json::value& doc, const json::object& operation) {
    const json::value* op_value = operation.if_contains("op");
    const json::value* path_value = operation.if_contains("path");
    if (!op_value || !op_value->is_string()) return malformed("missing or invalid 'op' in JSON patch operation");
    if (!path_value || !path_value->is_string()) return malformed("missing or invalid 'path' in JSON patch operation");
    std::string op(op_value->as_string());
    std::string path_text(path_value->as_string());
    auto path = parse_pointer(path_text);
    if (!path) return malformed(fmt::format("invalid JSON pointer: \"{}\"", path_text));
    const json::value* value = operation.if_contains("value");

    if (op == "add" || op == "replace" || op == "test") {
        if (!value) return malformed(fmt::format("missing 'value' for {} operation", op));
        if (op == "add") return add_at(doc, *path, *value, path_text);
        // Unlike add, replace and test need the target itself to exist.
        json::value* node = resolve(doc, *path, path->size());
        if (!node) return not_applicable(fmt::format("{} operation does not apply: doc is missing path: \"{}\"", op, path_text));
        if (op == "test") {
            if (*node != *value) return not_applicable(fmt::format("testing value {} failed: test failed", path_text));
            return {};
        }
        *node = *value;
        return {};
    }
    if (op == "remove") {
        auto removed = remove_at(doc, *path, op, path_text);
        if (!removed) return std::unexpected(removed.error());
        return {};
    }
    if (op == "move" || op == "copy") {
        const json::value* from_value = operation.if_contains("from");
        if (!from_value || !from_value->is_string()) return malformed(fmt::format("missing 'from' for {} operation", op));
        std::string from_text(from_value->as_string());
        auto from = parse_pointer(from_text);
        if (!from) return malformed(fmt::format("invalid JSON pointer: \"{}\"", from_text));
        json::value moved;
        if (op == "move") {
            // A value cannot move into itself. The added slash limits this to real descendants:
            // from "/a", "/a/b" is refused but "/ab" is allowed.
            if (path_text.starts_with(from_text + "/"))
                return not_applicable("move operation does not apply: from is a prefix of path");
            // Removal comes first, so `path` is read against the shortened document: moving "/0"
            // to "/2" in [1,2,3] leaves [2,3], then gives [2,3,1].
            auto removed = remove_at(doc, *from, op, from_text);
            if (!removed) return std::unexpected(removed.error());
            moved = std::move(*removed);
        } else {
            json::value* source = resolve(doc, *from, from->size());
            if (!source) return not_applicable(fmt::format("copy operation does not apply: doc is missing from path: \"{}\"", from_text));
            // Copies the value before add_at changes the document, which could invalidate
            // `source`.
            moved = *source;
        }
        return add_at(doc, *path, std::move(moved), path_text);
    }
    return malformed(fmt::format("Unexpected kind: {}", op));
}

}  // namespace

// All or nothing: operations change a copy, and the first failure discards it, leaving `target`
// untouched. An empty array returns the document unchanged.
std::expected<json::value, PatchFailure> json_patch(const json::value& target, const json::value& operations) {
    if (!operations.is_array()) return malformed("the JSON patch document must be an array of operations");
    json::value doc = target;
    for (const auto& operation : operations.as_array()) {
        if (!operation.is_object()) return malformed("a JSON patch operation must be an object");
        auto applied = apply_operation(doc, operation.as_object());
        if (!applied) return std::unexpected(applied.error());
    }
    return doc;
}

}  // namespace testcluster
