/*
 * Turns a request's validation mode and the outcome of pruning and validation into what the client
 * is told: warnings, a refusal or nothing. For one write, field_validation_of supplies the mode,
 * prune_for_write edits the object in place, and validate_for_write then judges the edited object.
 * That order matters, because a null removed by pruning counts as a missing field in validation.
 */
#include "schema_rules.hpp"

#include "api_status.hpp"
#include "pruning.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace testcluster {

namespace json = boost::json;

namespace {

std::string unknown_field_text(const std::string& path) { return fmt::format("unknown field \"{}\"", path); }

// The refusal of a Strict write with unknown fields. A patch is refused for the patched document
// as a whole, in the form the server gives a patch that does not decode strictly.
ApiResponse strict_refusal(Resource resource, const std::string& name, const std::vector<std::string>& unknown,
                           const std::string& patched_json, bool patch) {
    std::vector<std::string> texts;
    for (const std::string& path : unknown) texts.push_back(unknown_field_text(path));
    // All unknown fields share one message: for spec.a and spec.b it reads strict decoding error:
    // unknown field "spec.a", unknown field "spec.b".
    std::string decoding = fmt::format("strict decoding error: {}", fmt::join(texts, ", "));
    if (!patch) return invalid(resource, name, {FieldCause{"FieldValueInvalid", "", decoding}});
    std::string message = fmt::format("Invalid value: {}: {}", json_quote(patched_json), decoding);
    // The document is quoted twice: once as a string inside the message, then again when the
    // message becomes a JSON string in the causes. The doubled braces are fmt's escape for literal
    // ones.
    return status_answer(422, "Invalid", fmt::format(R"( "" is invalid: patch: {})", message),
                         fmt::format(R"({{"causes":[{{"reason":"FieldValueInvalid","message":{},"field":"patch"}}]}})",
                                     json_quote(message)));
}

}  // namespace

// The comparison is case-sensitive, so "strict" is answered with a bad request rather than read as
// Strict.
std::expected<FieldValidation, ApiResponse> field_validation_of(const ApiRequest& request) {
    auto value = request.query_value("fieldValidation");
    if (!value || value->empty() || *value == "Warn") return FieldValidation::Warn;
    if (*value == "Strict") return FieldValidation::Strict;
    if (*value == "Ignore") return FieldValidation::Ignore;
    return std::unexpected(bad_request(fmt::format(
        R"(fieldValidation: Unsupported value: "{}": supported values: "Ignore", "Strict", "Warn")", *value)));
}

std::expected<std::vector<std::string>, ApiResponse> prune_for_write(const ObjectRules& rules, Resource resource,
                                                                     const std::string& name, json::value& object,
                                                                     const WriteRequest& request) {
    const SchemaNode& schema = rules.crds.of(resource).schema;
    // Taken before pruning, because the Strict refusal of a patch quotes the document with its
    // unknown fields still in it. Other writes do not need the text and skip the cost of
    // serialising.
    std::string original = request.patch && request.validation == FieldValidation::Strict ? json::serialize(object) : "";
    std::vector<std::string> unknown;
    if (request.status_subresource) {
        // Only .status is taken from a status write; the rest of it is not looked at.
        const SchemaNode* status = schema.property("status");
        json::value* given = object.as_object().if_contains("status");
        // A status write without .status, or a schema that declares none, has nothing to prune and
        // yields no warnings.
        if (given && status) unknown = prune_value(*given, *status, "status");
    } else {
        unknown = prune_object(object, schema);
    }
    // Ignore silences the report only; the unknown fields have already been removed from the
    // object.
    if (unknown.empty() || request.validation == FieldValidation::Ignore) return std::vector<std::string>{};
    if (request.validation == FieldValidation::Strict)
        return std::unexpected(strict_refusal(resource, name, unknown, original, request.patch));
    std::vector<std::string> warnings;
    for (const std::string& path : unknown) warnings.push_back(unknown_field_text(path));
    return warnings;
}

std::optional<ApiResponse> validate_for_write(const ObjectRules& rules, Resource resource, const std::string& name,
                                              const json::value& object, const WriteRequest& request) {
    // Expects prune_for_write to have run on the same object. For a status write the paths start
    // at "status" and the required fields of the root are not checked, so a body holding only
    // .status can pass.
    const SchemaNode& schema = rules.crds.of(resource).schema;
    std::vector<FieldCause> causes;
    if (!request.status_subresource) {
        causes = validate_value(object, schema, "", rules.emulation);
    } else if (const SchemaNode* status = schema.property("status")) {
        if (const json::value* given = object.as_object().if_contains("status"))
            causes = validate_value(*given, *status, "status", rules.emulation);
    }
    if (causes.empty()) return std::nullopt;
    return invalid(resource, name, causes);
}

}  // namespace testcluster
