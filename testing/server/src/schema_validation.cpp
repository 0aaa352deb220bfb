/*
 * Compares a JSON value with its schema node and gathers every fault into one vector instead of
 * stopping at the first. check does the recursion: it settles null and type first, then applies
 * the number, object or array rules that suit the value. The value is only read, so conversions
 * and the dropping of nulls must have been done beforehand. An empty result means the value is
 * accepted.
 */
#include "schema_validation.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace testcluster {

namespace json = boost::json;

namespace {

// The root has the empty path, so its members are named "spec" and not ".spec".
std::string child_path(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The JSON type of a value, by the names the validator's messages use.
std::string_view json_type(const json::value& value) {
    switch (value.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return "boolean";
        case json::kind::int64:
        case json::kind::uint64: return "integer";
        // A whole-valued double counts as an integer, so 1e19, too large for pruning to convert,
        // still passes as one.
        case json::kind::double_: return std::trunc(value.as_double()) == value.as_double() ? "integer" : "number";
        case json::kind::string: return "string";
        case json::kind::array: return "array";
        case json::kind::object: return "object";
    }
    return "null";
}

bool has_type(const json::value& value, std::string_view type) {
    // A schema node without a type accepts a value of any kind, null included.
    if (type.empty()) return true;
    // Tested apart from the names, because json_type calls 3 an "integer" and a plain comparison
    // would refuse it for a "number" field.
    if (type == "number") return value.is_number();
    if (type == "integer") return value.is_int64() || value.is_uint64() || json_type(value) == "integer";
    return json_type(value) == type;
}

// Whole numbers are printed in full: 1e17 becomes 100000000000000000, where fmt alone would write
// 1e+17. The limit keeps the cast within int64.
std::string number_text(double number) {
    if (std::trunc(number) == number && std::fabs(number) < 1e18) return fmt::format("{}", static_cast<std::int64_t>(number));
    return fmt::format("{}", number);
}

std::string value_text(const json::value& value) {
    // Boost.JSON serialises doubles with an exponent, 2.5 as 2.5E0, so they take the plainer form
    // here.
    if (value.is_double()) return number_text(value.as_double());
    return json::serialize(value);
}

// -1, 0 or 1 as the number is below, at or above the bound; exact for integers, where a double
// could not tell 2^53 + 1 from 2^53.
int compare_to(const json::value& value, double bound) {
    // Only a whole bound within int64 can be compared as an integer. With a bound of 2.5 the value
    // 3 is compared as 3.0 instead, giving 1.
    bool whole_bound = std::trunc(bound) == bound && std::fabs(bound) < 9.2e18;
    if (value.is_uint64()) return value.as_uint64() > static_cast<std::uint64_t>(std::max(bound, 0.0)) ? 1 : 0;
    if (value.is_int64() && whole_bound) {
        auto exact = static_cast<std::int64_t>(bound);
        return value.as_int64() < exact ? -1 : (value.as_int64() > exact ? 1 : 0);
    }
    double number = value.is_int64() ? static_cast<double>(value.as_int64()) : value.as_double();
    return number < bound ? -1 : (number > bound ? 1 : 0);
}

// Whether an integer lies inside the range its format names; other formats are not checked here.
bool fits_format(const json::value& value, std::string_view format) {
    if (format == "int32")
        return value.is_int64() && value.as_int64() >= std::numeric_limits<std::int32_t>::min() &&
               value.as_int64() <= std::numeric_limits<std::int32_t>::max();
    // The Boost.JSON parser uses uint64 only for numbers above the int64 maximum, so that kind
    // alone marks a parsed integer as too large.
    if (format == "int64") return !value.is_uint64();
    return true;
}

void check_number(const json::value& value, const SchemaNode& schema, const std::string& path, Emulation emulation,
                  std::vector<FieldCause>& causes) {
    // A value equal to a bound passes: with a minimum of 1, 1 compares as 0 and only a result of
    // -1 adds a cause.
    if (schema.minimum && compare_to(value, *schema.minimum) < 0)
        causes.push_back({"FieldValueInvalid", path,
                          fmt::format("Invalid value: {}: {} in body should be greater than or equal to {}",
                                      value_text(value), path, number_text(*schema.minimum))});
    if (schema.maximum && compare_to(value, *schema.maximum) > 0)
        causes.push_back({"FieldValueInvalid", path,
                          fmt::format("Invalid value: {}: {} in body should be less than or equal to {}",
                                      value_text(value), path, number_text(*schema.maximum))});
    // This is the one check that depends on the emulated version; for V1_35 an int32 field accepts
    // 3000000000.
    if (emulation == Emulation::V1_36 && schema.type == "integer" && !fits_format(value, schema.format))
        causes.push_back({"FieldValueTypeInvalid", path,
                          fmt::format("Invalid value: {}: {} in body must be of type {}: \"{}\"", value_text(value),
                                      path, schema.format, value_text(value))});
}

void check(const json::value& value, const SchemaNode& schema, const std::string& path, Emulation emulation,
           std::vector<FieldCause>& causes) {
    if (value.is_null() && schema.nullable) return;
    // A null that is not nullable ends up here too. Pruning removes such object members but not
    // array elements, so [1,null] with integer items yields a type cause at index 1.
    if (!has_type(value, schema.type)) {
        std::string_view found = json_type(value);
        causes.push_back({"FieldValueTypeInvalid", path,
                          fmt::format("Invalid value: \"{}\": {} in body must be of type {}: \"{}\"", found, path,
                                      schema.type, found)});
        // One wrong type gives one cause: the range, required and member checks do not apply to a
        // value of another kind.
        return;
    }
    if (value.is_number()) check_number(value, schema, path, emulation, causes);
    if (const auto* object = value.if_object()) {
        // A member that was null and got dropped by pruning is reported here as missing, at a path
        // such as "spec.name".
        for (const std::string& name : schema.required)
            if (!object->contains(name)) causes.push_back({"FieldValueRequired", child_path(path, name), "Required value"});
        // In the schema's order, so that the causes of one object always come in the same order.
        for (const auto& [key, rule] : schema.properties)
            if (const json::value* member = object->if_contains(key))
                check(*member, rule, child_path(path, key), emulation, causes);
        // Declared properties were checked in the loop above; leaving them out here keeps them
        // from being judged by the wrong schema.
        if (schema.additional_properties)
            for (const auto& [key, member] : *object)
                if (!schema.property(key)) check(member, *schema.additional_properties, child_path(path, key), emulation, causes);
    }
    if (const auto* array = value.if_array(); array && schema.items)
        for (std::size_t i = 0; i < array->size(); ++i)
            check((*array)[i], *schema.items, fmt::format("{}[{}]", path, i), emulation, causes);
}

}  // namespace

std::vector<FieldCause> validate_value(const json::value& value, const SchemaNode& schema, const std::string& path,
                                       Emulation emulation) {
    std::vector<FieldCause> causes;
    check(value, schema, path, emulation, causes);
    return causes;
}

}  // namespace testcluster
