/*
 * Turns a request body into the object to store, or into the error answer that refuses it. Creates
 * and updates first go through the same type and namespace checks, which also guarantee that
 * `metadata` is an object for the code after them. Custom resources are then pruned and validated
 * against their schema, while built-in kinds go through their own preparation and update checks.
 * Members the server owns are overwritten after that, and managedFields comes last so that it
 * describes the final object. Nothing is stored here, and an unchanged update comes out equal to
 * the current object.
 */
#include "object_rules.hpp"

#include "api_status.hpp"
#include "core_resources.hpp"
#include "json_member.hpp"
#include "managed_fields.hpp"
#include "time_text.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <random>
#include <regex>

namespace testcluster {

namespace json = boost::json;

namespace {

// `alphabet` must not be empty, since its size is the divisor.
std::string random_suffix(std::size_t length, std::string_view alphabet) {
    std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += alphabet[device() % alphabet.size()];
    return out;
}

// Lays 32 random hex digits out as 8-4-4-4-12 in the form of a version 4 UUID: digit 12 is fixed
// to 4, and digit 16 is reduced to one of 8, 9, a or b.
std::string new_uid() {
    std::string hex = random_suffix(32, "0123456789abcdef");
    hex[12] = '4';
    hex[16] = "89ab"[hex[16] % 4];
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}


// The length is tested first, so overlong text never reaches the regular expression. "a.b-c"
// passes; "-a", "a..b" and the empty name do not.
bool valid_dns_subdomain(const std::string& name) {
    static const std::regex pattern(R"([a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*)");
    return name.size() <= 253 && std::regex_match(name, pattern);
}

// Gives null unless `metadata` is an object, so callers may dereference the result only after
// check_type has succeeded. The pointer leads into `body` and is lost when `body` is assigned
// anew.
json::object* metadata_of(json::value& body) { return body.as_object()["metadata"].if_object(); }

// apiVersion and kind may be left out (the URL names the resource); wrong ones are refused.
std::optional<ApiResponse> check_type(Resource resource, json::object& object) {
    const auto& info = resource_info(resource);
    // The comparison is between JSON values, so a version that is not a string is refused as well
    // and appears in the message in serialised form.
    if (auto* version = object.if_contains("apiVersion"); version && *version != json::value(info.group_version))
        return bad_request(fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                                       version->is_string() ? std::string(version->as_string()) : json::serialize(*version),
                                       info.group_version));
    if (auto* kind = object.if_contains("kind"); kind && *kind != json::value(info.kind))
        return bad_request(fmt::format("the kind in the data ({}) does not match the expected kind ({})",
                                       kind->is_string() ? std::string(kind->as_string()) : json::serialize(*kind),
                                       info.kind));
    // Both are written even when they were absent, so that each stored object names its type. A
    // missing or null `metadata` becomes an empty object; any other non-object is refused.
    object["apiVersion"] = info.group_version;
    object["kind"] = info.kind;
    auto& metadata = object["metadata"];
    if (metadata.is_null()) metadata = json::object{};
    if (!metadata.is_object()) return bad_request("metadata must be an object");
    return std::nullopt;
}

// A cluster-scoped object has no namespace: one given is dropped, as the real server does.
std::optional<ApiResponse> check_namespace(Resource resource, json::object& metadata, const std::string& ns) {
    if (!resource_info(resource).namespaced) {
        metadata.erase("namespace");
        return std::nullopt;
    }
    // An object that names no namespace takes the one of the URL; one that names a different
    // namespace is refused rather than moved.
    std::string given = string_member(metadata, "namespace");
    if (!given.empty() && given != ns)
        return bad_request("the namespace of the provided object does not match the namespace sent on the request");
    metadata["namespace"] = ns;
    return std::nullopt;
}

// Everything but metadata (and .status where a subresource owns it): what moves the generation.
json::value generation_relevant(const json::value& object, bool separate_status) {
    json::object copy = object.as_object();
    copy.erase("metadata");
    if (separate_status) copy.erase("status");
    return copy;
}

// The object a status write stores: the current one with the written .status.
json::value with_status_of(const json::value& current, const json::value& written) {
    json::value result = current;
    // A null status counts as absent, and an absent one removes the status from the result instead
    // of keeping the old one.
    const json::value* status = written.as_object().if_contains("status");
    if (status && !status->is_null())
        result.as_object()["status"] = *status;
    else
        result.as_object().erase("status");
    return result;
}

bool status_is_separate(const ObjectRules& rules, Resource resource) {
    // Built-in kinds always count as having a status subresource; for a custom resource its CRD
    // decides.
    return !resource_info(resource).custom || rules.crds.of(resource).status_subresource;
}

FieldWriter writer_of(const ObjectRules& rules, Resource resource, const WriteRequest& request) {
    return FieldWriter{request.manager, request.status_subresource, status_is_separate(rules, resource)};
}

// Whether metadata.generation moves from `current` to `next`: any change outside metadata (and
// .status, where a subresource owns it) for a custom resource; a spec change for the built-in
// kinds that keep one.
bool generation_moves(const ObjectRules& rules, Resource resource, const json::value& current, const json::value& next) {
    // A built-in kind that keeps no generation stops at the first test, and its update rule is not
    // consulted.
    if (!resource_info(resource).custom) return builtin_has_generation(resource) && builtin_generation_moves(current, next);
    bool separate = status_is_separate(rules, resource);
    return generation_relevant(next, separate) != generation_relevant(current, separate);
}

}  // namespace

std::expected<json::value, ApiResponse> parse_object_body(std::string_view body) {
    boost::system::error_code error;
    json::value value = json::parse(body, error);
    if (error) return std::unexpected(bad_request(fmt::format("error decoding request body: {}", error.message())));
    if (!value.is_object()) return std::unexpected(bad_request("the request body must be a JSON object"));
    return value;
}

// Accepts a value of any shape, so it can be used on a body that has not passed the checks yet.
std::string body_name(const json::value& body) {
    const json::value* metadata = body.is_object() ? body.as_object().if_contains("metadata") : nullptr;
    return metadata && metadata->is_object() ? string_member(metadata->as_object(), "name") : std::string{};
}

// The cheap checks on type, namespace and name run first, then the schema or built-in step, then
// the metadata the server sets. `body` is taken by value and edited in place, so a refusal leaves
// the caller's stored data alone.
std::expected<PreparedWrite, ApiResponse> prepare_create(const ObjectRules& rules, Resource resource,
                                                  const std::string& ns, json::value body, const WriteRequest& request) {
    if (auto refusal = check_type(resource, body.as_object())) return std::unexpected(std::move(*refusal));
    json::object& metadata = *metadata_of(body);
    if (auto refusal = check_namespace(resource, metadata, ns)) return std::unexpected(std::move(*refusal));
    std::string name = string_member(metadata, "name");
    if (name.empty()) {
        std::string prefix = string_member(metadata, "generateName");
        if (prefix.empty())
            return std::unexpected(invalid(resource, "", "metadata.name", "Required value: name or generateName is required"));
        // "web-" may become "web-b2c4d". The alphabet has no vowels, which keeps words from
        // forming by chance. Whether the name is already taken is not checked here.
        name = prefix + random_suffix(5, "bcdfghjklmnpqrstvwxz2456789");
        metadata["name"] = name;
    }
    // Runs after generation, so it covers generated names too: a prefix of 248 characters still
    // fits with its five-character suffix, one of 249 is refused.
    if (!valid_dns_subdomain(name))
        return std::unexpected(invalid(
            resource, name, "metadata.name",
            fmt::format("Invalid value: \"{}\": a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
                        "characters, '-' or '.', and must start and end with an alphanumeric character",
                        name)));
    if (!string_member(metadata, "resourceVersion").empty())
        return std::unexpected(bad_request("resourceVersion should not be set on objects to be created"));
    const ResourceInfo& info = resource_info(resource);
    std::vector<std::string> warnings;
    if (info.custom) {
        auto pruned = prune_for_write(rules, resource, name, body, request);
        if (!pruned) return std::unexpected(std::move(pruned.error()));
        warnings = std::move(*pruned);
        // Dropped before validation, so a status the create would ignore anyway cannot make it
        // fail.
        if (rules.crds.of(resource).status_subresource) body.as_object().erase("status");
        if (auto refusal = validate_for_write(rules, resource, name, body, request))
            return std::unexpected(std::move(*refusal));
    } else {
        prepare_builtin_create(resource, body);
    }
    // Looked up afresh instead of reusing `metadata`, since the steps above worked on the body
    // itself and a reference taken before them may no longer hold.
    json::object& meta = *metadata_of(body);
    // Replaces whatever uid the client sent, as the creation time and the generation below do with
    // theirs.
    meta["uid"] = new_uid();
    std::string now = now_rfc3339();
    meta["creationTimestamp"] = now;
    if (info.custom || builtin_has_generation(resource))
        meta["generation"] = 1;
    else
        meta.erase("generation");
    // Needs the finished body, since each field present now is recorded as set by this writer.
    // Sharing `now` makes the entry's time equal to the creation time.
    record_managed_fields(nullptr, body, writer_of(rules, resource, request), info.group_version, now);
    return PreparedWrite{std::move(body), std::move(warnings)};
}

// Checks the body against the URL and the current object, merges in what this kind of write may
// not change, and then decides on generation and managedFields. `current` must be the object that
// will be replaced, because the preconditions and the kept metadata are taken from it.
std::expected<PreparedWrite, ApiResponse> prepare_update(const ObjectRules& rules, Resource resource,
                                                  const std::string& ns, const std::string& name,
                                                  const StoredObject& current, json::value body,
                                                  VersionCheck version_check, const WriteRequest& request) {
    if (auto refusal = check_type(resource, body.as_object())) return std::unexpected(std::move(*refusal));
    json::object& metadata = *metadata_of(body);
    if (auto refusal = check_namespace(resource, metadata, ns)) return std::unexpected(std::move(*refusal));
    std::string given_name = string_member(metadata, "name");
    if (given_name != name)
        return std::unexpected(bad_request(
            fmt::format("the name of the object ({}) does not match the name on the URL ({})", given_name, name)));
    std::string current_version = std::to_string(current.resource_version);
    // Versions are compared as text, so "07" conflicts with version 7. An empty one is let through
    // under IfPresent, which makes the write unconditional.
    std::string given_version = string_member(metadata, "resourceVersion");
    if (given_version.empty() && version_check == VersionCheck::Required)
        return std::unexpected(invalid(resource, name, "metadata.resourceVersion",
                                       "Invalid value: 0x0: must be specified for an update"));
    if (!given_version.empty() && given_version != current_version) return std::unexpected(conflict(resource, name));
    const json::object& current_meta = current.value.as_object().at("metadata").as_object();
    // Catches an object that was deleted and created again under the same name: the name matches,
    // but the uid belongs to the earlier one.
    std::string given_uid = string_member(metadata, "uid");
    if (!given_uid.empty() && given_uid != string_member(current_meta, "uid"))
        return std::unexpected(status_answer(
            409, "Conflict",
            fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}", given_uid,
                        string_member(current_meta, "uid"))));
    const ResourceInfo& info = resource_info(resource);
    std::vector<std::string> warnings;
    if (info.custom) {
        auto pruned = prune_for_write(rules, resource, name, body, request);
        if (!pruned) return std::unexpected(std::move(pruned.error()));
        warnings = std::move(*pruned);
    }
    if (request.status_subresource) {
        // The result starts from the stored object, so everything in the body except `status` is
        // discarded, changes to labels and other metadata included. `metadata` above refers into
        // the replaced body and must not be used from here on.
        body = with_status_of(current.value, body);
    } else if (status_is_separate(rules, resource)) {
        // The arguments are the other way round here: the written object stays and receives the
        // stored status, so a status sent with a main write is ignored.
        body = with_status_of(body, current.value);
    }
    json::object& meta = *metadata_of(body);
    // A built-in kind's deletion is marked by the server alone (graceful deletion).
    std::vector<std::string_view> kept{"uid", "creationTimestamp", "generation", "managedFields"};
    if (!info.custom) kept.insert(kept.end(), {"deletionTimestamp", "deletionGracePeriodSeconds"});
    // Each of these is erased before it is copied back, so a member the stored object lacks cannot
    // be introduced by the client.
    for (std::string_view key : kept) {
        meta.erase(key);
        if (const json::value* value = current_meta.if_contains(key)) meta[key] = *value;
    }
    // Set to the current version, not the next one, so that an unchanged body compares equal to
    // the stored object. StoredObject::make puts in the new version when the object is stored.
    meta["resourceVersion"] = current_version;
    if (!info.custom) {
        // Normalising comes before the comparisons below, so that a mere difference in form counts
        // neither as a change nor as a move of the generation.
        normalize_builtin(resource, body);
        if (!request.status_subresource)
            if (auto refusal = check_builtin_update(resource, name, current.value, body))
                return std::unexpected(std::move(*refusal));
    }
    // The step is taken from the stored generation, not from the client's: 4 becomes 5, and a
    // missing or non-integer one counts as 0 and becomes 1.
    if (generation_moves(rules, resource, current.value, body)) {
        const json::value* generation = current_meta.if_contains("generation");
        (*metadata_of(body))["generation"] = (generation && generation->is_int64() ? generation->as_int64() : 0) + 1;
    }
    // Validation sees the merged object, with the kept status and metadata in place, and not just
    // what the client sent.
    if (info.custom)
        if (auto refusal = validate_for_write(rules, resource, name, body, request))
            return std::unexpected(std::move(*refusal));
    // An unchanged object keeps its managedFields too: no new version, no event.
    if (body != current.value)
        record_managed_fields(&current.value, body, writer_of(rules, resource, request), info.group_version, now_rfc3339());
    return PreparedWrite{std::move(body), std::move(warnings)};
}

}  // namespace testcluster

namespace testcluster {

// The generation stays as it is and no schema check is made. Writing the status that is already
// stored gives back an equal object, which ObjectStore::put then treats as no change.
json::value with_status_written(const ObjectRules& rules, Resource resource, const StoredObject& current,
                                json::value status, std::string_view manager) {
    json::value next = current.value;
    next.as_object()["status"] = std::move(status);
    if (!manager.empty() && next != current.value)
        record_managed_fields(&current.value, next, FieldWriter{std::string(manager), true, status_is_separate(rules, resource)},
                              resource_info(resource).group_version, now_rfc3339());
    return next;
}

}  // namespace testcluster
