/*
 * Turns a selector object into a flat list of requirements and tests label maps against it. Both
 * matchLabels and matchExpressions end up in that one list, whose entries are joined by AND.
 * Parsing stops at the first error, so a caller gets either a complete selector or a message.
 */
#include "label_selector_json.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace testcluster {

namespace json = boost::json;

std::expected<ObjectLabelSelector, std::string> ObjectLabelSelector::from_json(const json::value* selector) {
    ObjectLabelSelector result;
    // Returns with `nothing_` still true, which is how an absent selector differs from an empty
    // one.
    if (!selector || selector->is_null()) return result;
    if (!selector->is_object()) return std::unexpected("the selector is not an object");
    result.nothing_ = false;
    const json::object& object = selector->as_object();
    if (const json::value* labels = object.if_contains("matchLabels"); labels && !labels->is_null()) {
        if (!labels->is_object()) return std::unexpected("matchLabels is not an object");
        for (const auto& [key, value] : labels->as_object()) {
            if (!value.is_string()) return std::unexpected(fmt::format("matchLabels.{} is not a string", std::string_view(key)));
            // An equality is stored as In with a single value: {"app":"web"} becomes app In [web],
            // so matching needs no separate case for it.
            result.requirements_.push_back(Requirement{std::string(key), Op::In, {std::string(value.as_string())}});
        }
    }
    const json::value* expressions = object.if_contains("matchExpressions");
    if (!expressions || expressions->is_null()) return result;
    if (!expressions->is_array()) return std::unexpected("matchExpressions is not a list");
    for (const json::value& item : expressions->as_array()) {
        const json::object* expression = item.if_object();
        if (!expression) return std::unexpected("a matchExpressions entry is not an object");
        const json::value* key = expression->if_contains("key");
        const json::value* op = expression->if_contains("operator");
        if (!key || !key->is_string() || !op || !op->is_string())
            return std::unexpected("a matchExpressions entry lacks key or operator");
        // In is only a placeholder; the chain below sets the real operator or returns an error.
        Requirement requirement{std::string(key->as_string()), Op::In, {}};
        std::string_view op_text = op->as_string();
        if (op_text == "In") requirement.op = Op::In;
        else if (op_text == "NotIn") requirement.op = Op::NotIn;
        else if (op_text == "Exists") requirement.op = Op::Exists;
        else if (op_text == "DoesNotExist") requirement.op = Op::DoesNotExist;
        else return std::unexpected(fmt::format("\"{}\" is not a valid label selector operator", op_text));
        if (const json::value* values = expression->if_contains("values"); values && !values->is_null()) {
            if (!values->is_array()) return std::unexpected("values is not a list");
            for (const json::value& value : values->as_array()) {
                if (!value.is_string()) return std::unexpected("a value is not a string");
                requirement.values.emplace_back(value.as_string());
            }
        }
        // Checked after the values are read, so an absent, null or empty list is treated the same:
        // wrong for In and NotIn, required for Exists and DoesNotExist.
        bool set_operator = requirement.op == Op::In || requirement.op == Op::NotIn;
        if (set_operator && requirement.values.empty())
            return std::unexpected("for 'in', 'notin' operators, values set can't be empty");
        if (!set_operator && !requirement.values.empty())
            return std::unexpected("values set must be empty for exists and does not exist");
        result.requirements_.push_back(std::move(requirement));
    }
    return result;
}

// With no requirements all_of is true, so once `nothing_` is ruled out an empty selector accepts
// any labels.
bool ObjectLabelSelector::matches(const LabelMap& labels) const {
    if (nothing_) return false;
    return std::all_of(requirements_.begin(), requirements_.end(), [&](const Requirement& requirement) {
        auto found = labels.find(requirement.key);
        bool present = found != labels.end();
        // Testing `present` first keeps the end iterator from being dereferenced.
        bool listed = present && std::find(requirement.values.begin(), requirement.values.end(), found->second) !=
                                     requirement.values.end();
        switch (requirement.op) {
            case Op::In: return listed;
            // Also true when the label is absent: env NotIn [prod] accepts an object without env
            // as well as one with env=dev.
            case Op::NotIn: return !listed;
            case Op::Exists: return present;
            case Op::DoesNotExist: return !present;
        }
        return false;
    });
}

}  // namespace testcluster
