#include "object_rules.hpp"

#include "api_status.hpp"
#include "json_member.hpp"
#include "spec_fields.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <random>
#include <regex>

namespace testcluster {

namespace json = boost::json;

namespace {

std::string random_suffix(std::size_t length, std::string_view alphabet) {
    std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += alphabet[device() % alphabet.size()];
    return out;
}

std::string new_uid() {
    std::string hex = random_suffix(32, "0123456789abcdef");
    hex[12] = '4';
    hex[16] = "89ab"[hex[16] % 4];
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

std::string now_rfc3339() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

bool valid_dns_subdomain(const std::string& name) {
    static const std::regex pattern(R"([a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*)");
    return name.size() <= 253 && std::regex_match(name, pattern);
}

json::object* metadata_of(json::value& body) { return body.as_object()["metadata"].if_object(); }

// apiVersion and kind may be left out (the URL names the resource); wrong ones are refused.
std::optional<ApiResponse> check_type(Resource resource, json::object& object) {
    const auto& info = resource_info(resource);
    if (auto* version = object.if_contains("apiVersion"); version && *version != json::value(api_version))
        return bad_request(fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                                       version->is_string() ? std::string(version->as_string()) : json::serialize(*version),
                                       api_version));
    if (auto* kind = object.if_contains("kind"); kind && *kind != json::value(info.kind))
        return bad_request(fmt::format("the kind in the data ({}) does not match the expected kind ({})",
                                       kind->is_string() ? std::string(kind->as_string()) : json::serialize(*kind),
                                       info.kind));
    object["apiVersion"] = api_version;
    object["kind"] = info.kind;
    auto& metadata = object["metadata"];
    if (metadata.is_null()) metadata = json::object{};
    if (!metadata.is_object()) return bad_request("metadata must be an object");
    return std::nullopt;
}

std::optional<ApiResponse> check_namespace(json::object& metadata, const std::string& ns) {
    std::string given = string_member(metadata, "namespace");
    if (!given.empty() && given != ns)
        return bad_request("the namespace of the provided object does not match the namespace sent on the request");
    metadata["namespace"] = ns;
    return std::nullopt;
}

std::optional<ApiResponse> check_schema(Resource resource, const std::string& name, const json::object& object) {
    const json::value* spec = object.if_contains("spec");
    if (!spec) return invalid(resource, name, "spec", "Required value");
    if (!spec->is_object())
        return invalid(resource, name, "spec",
                       fmt::format("Invalid value: {}: spec in body must be of type object", json::serialize(*spec)));
    for (const SpecField& rule : spec_fields(resource)) {
        std::string field = fmt::format("spec.{}", rule.name);
        const json::value* value = spec->as_object().if_contains(rule.name);
        if (!value) return invalid(resource, name, field, "Required value");
        bool fits = rule.integer ? (value->is_int64() && value->as_int64() >= INT32_MIN && value->as_int64() <= INT32_MAX)
                                 : value->is_string();
        if (!fits)
            return invalid(resource, name, field,
                           fmt::format("Invalid value: {}: {} in body must be of type {}", json::serialize(*value),
                                       field, rule.integer ? "integer" : "string"));
    }
    return std::nullopt;
}

json::value without_metadata(const json::value& object) {
    json::object copy = object.as_object();
    copy.erase("metadata");
    return copy;
}

}  // namespace

std::expected<json::value, ApiResponse> parse_object_body(std::string_view body) {
    boost::system::error_code error;
    json::value value = json::parse(body, error);
    if (error) return std::unexpected(bad_request(fmt::format("error decoding request body: {}", error.message())));
    if (!value.is_object()) return std::unexpected(bad_request("the request body must be a JSON object"));
    return value;
}

std::string body_name(const json::value& body) {
    const json::value* metadata = body.is_object() ? body.as_object().if_contains("metadata") : nullptr;
    return metadata && metadata->is_object() ? string_member(metadata->as_object(), "name") : std::string{};
}

std::expected<json::value, ApiResponse> prepare_create(Resource resource, const std::string& ns, json::value body,
                                                       bool strict) {
    if (auto refusal = check_type(resource, body.as_object())) return std::unexpected(std::move(*refusal));
    json::object& metadata = *metadata_of(body);
    if (auto refusal = check_namespace(metadata, ns)) return std::unexpected(std::move(*refusal));
    std::string name = string_member(metadata, "name");
    if (name.empty()) {
        std::string prefix = string_member(metadata, "generateName");
        if (prefix.empty())
            return std::unexpected(invalid(resource, "", "metadata.name", "Required value: name or generateName is required"));
        name = prefix + random_suffix(5, "bcdfghjklmnpqrstvwxz2456789");
        metadata["name"] = name;
    }
    if (!valid_dns_subdomain(name))
        return std::unexpected(invalid(
            resource, name, "metadata.name",
            fmt::format("Invalid value: \"{}\": a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
                        "characters, '-' or '.', and must start and end with an alphanumeric character",
                        name)));
    if (!string_member(metadata, "resourceVersion").empty())
        return std::unexpected(bad_request("resourceVersion should not be set on objects to be created"));
    metadata["uid"] = new_uid();
    metadata["creationTimestamp"] = now_rfc3339();
    metadata["generation"] = 1;
    if (strict)
        if (auto refusal = check_schema(resource, name, body.as_object())) return std::unexpected(std::move(*refusal));
    return body;
}

std::expected<json::value, ApiResponse> prepare_update(Resource resource, const std::string& ns,
                                                       const std::string& name, const StoredObject& current,
                                                       json::value body, VersionCheck version_check, bool strict) {
    if (auto refusal = check_type(resource, body.as_object())) return std::unexpected(std::move(*refusal));
    json::object& metadata = *metadata_of(body);
    if (auto refusal = check_namespace(metadata, ns)) return std::unexpected(std::move(*refusal));
    std::string given_name = string_member(metadata, "name");
    if (given_name != name)
        return std::unexpected(bad_request(
            fmt::format("the name of the object ({}) does not match the name on the URL ({})", given_name, name)));
    std::string current_version = std::to_string(current.resource_version);
    std::string given_version = string_member(metadata, "resourceVersion");
    if (given_version.empty() && version_check == VersionCheck::Required)
        return std::unexpected(invalid(resource, name, "metadata.resourceVersion",
                                       "Invalid value: 0x0: must be specified for an update"));
    if (!given_version.empty() && given_version != current_version) return std::unexpected(conflict(resource, name));
    const json::object& current_meta = current.value.as_object().at("metadata").as_object();
    std::string given_uid = string_member(metadata, "uid");
    if (!given_uid.empty() && given_uid != string_member(current_meta, "uid"))
        return std::unexpected(status_answer(
            409, "Conflict",
            fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}", given_uid,
                        string_member(current_meta, "uid"))));
    for (std::string_view kept : {"uid", "creationTimestamp", "generation"})
        if (const json::value* value = current_meta.if_contains(kept)) metadata[kept] = *value;
    metadata["resourceVersion"] = current_version;
    if (without_metadata(body) != without_metadata(current.value)) {
        const json::value* generation = current_meta.if_contains("generation");
        metadata["generation"] = (generation && generation->is_int64() ? generation->as_int64() : 0) + 1;
    }
    if (strict)
        if (auto refusal = check_schema(resource, name, body.as_object())) return std::unexpected(std::move(*refusal));
    return body;
}

}  // namespace testcluster
