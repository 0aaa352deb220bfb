#include "api_handler.hpp"

#include "api_status.hpp"
#include "json_member.hpp"
#include "json_patch.hpp"
#include "list_answer.hpp"
#include "managed_fields.hpp"
#include "object_rules.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace testcluster {

namespace json = boost::json;

namespace {

constexpr std::string_view group_prefix = "/apis/upgrade.nodeos.dev/v1/";
constexpr std::string_view body_types = "application/json, application/yaml, application/vnd.kubernetes.protobuf";
constexpr std::string_view patch_types =
    "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml";

std::string media_type(std::string_view content_type) {
    auto end = content_type.find(';');
    std::string_view type = content_type.substr(0, end);
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    return std::string(type);
}

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::optional<std::uint64_t> parse_version(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

ApiResponse object_answer(unsigned status, const ObjectPtr& object, const std::vector<std::string>& warnings = {}) {
    ApiResponse answer{status, "application/json", object->json, {}};
    for (const std::string& warning : warnings)
        answer.headers.emplace_back("Warning", fmt::format("299 - {}", json_quote(warning)));
    return answer;
}

std::string header_value(const ApiRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                       }))
            return value;
    return {};
}

}  // namespace

bool WatchPlan::selects(const StoredObject& object) const {
    if (namespace_name && object.namespace_name != *namespace_name) return false;
    return selection.matches(object);
}

bool ApiHandler::is_resource_path(std::string_view path) { return path.starts_with(group_prefix); }

bool ApiHandler::is_watch(const ApiRequest& request) { return request.method == "GET" && request.query_flag("watch"); }

std::optional<ApiHandler::Route> ApiHandler::route(std::string_view path) {
    if (!path.starts_with(group_prefix)) return std::nullopt;
    auto parts = split_path(path.substr(group_prefix.size()));
    Route result{};
    if (parts.size() >= 3 && parts[0] == "namespaces" && !parts[1].empty()) {
        result.namespace_name = std::string(parts[1]);
        parts.erase(parts.begin(), parts.begin() + 2);
    }
    if (parts.size() == 3 && parts[2] == "status") {
        result.status = true;
        parts.pop_back();
    }
    if (parts.empty() || parts.size() > 2) return std::nullopt;
    auto resource = resource_from_plural(parts[0]);
    if (!resource) return std::nullopt;
    result.resource = *resource;
    if (result.status && parts.size() != 2) return std::nullopt;
    if (parts.size() == 2) {
        if (parts[1].empty() || !result.namespace_name) return std::nullopt;
        result.name = std::string(parts[1]);
    }
    return result;
}

HandlerResult ApiHandler::handle(const ApiRequest& request) {
    auto target = route(request.path);
    if (!target) return path_not_found(request.path);
    const std::string& method = request.method;
    if (target->status) {
        if (!rules_.crds.of(target->resource).status_subresource) return path_not_found(request.path);
        if (method == "GET") return get(*target);
        if (method == "PUT") return replace(*target, request);
        if (method == "PATCH") return patch(*target, request);
        return method_not_allowed();
    }
    if (target->name) {
        if (method == "GET") return get(*target);
        if (method == "PUT") return replace(*target, request);
        if (method == "PATCH") return patch(*target, request);
        if (method == "DELETE") return remove(*target, request);
        return method_not_allowed();
    }
    if (method == "GET") return is_watch(request) ? watch(*target, request) : HandlerResult(list(*target, request));
    if (method == "POST" && target->namespace_name) return create(*target, request);
    if (method == "DELETE" && target->namespace_name) return remove_collection(*target, request);
    return method_not_allowed();
}

ApiResponse ApiHandler::get(const Route& route) {
    auto object = store_.get(route.resource, *route.namespace_name, *route.name);
    if (!object) return not_found(route.resource, *route.name);
    return object_answer(200, object);
}

ApiResponse ApiHandler::list(const Route& route, const ApiRequest& request) {
    return list_answer(store_, route.resource, route.namespace_name, request);
}

HandlerResult ApiHandler::watch(const Route& route, const ApiRequest& request) {
    WatchPlan plan;
    plan.resource = route.resource;
    plan.namespace_name = route.namespace_name;
    auto selection = Selection::from_query(request);
    if (!selection) return selection.error();
    plan.selection = std::move(*selection);
    if (auto version = request.query_value("resourceVersion"); version && !version->empty()) {
        auto parsed = parse_version(*version);
        if (!parsed) return bad_request(fmt::format("resourceVersion: Invalid value: \"{}\": must be an integer", *version));
        plan.from = *parsed;
    }
    plan.bookmarks = request.query_flag("allowWatchBookmarks");
    if (request.query_flag("sendInitialEvents")) {
        if (!plan.bookmarks)
            return status_answer(422, "Invalid", "sendInitialEvents: Forbidden: sendInitialEvents requires setting "
                                                 "allowWatchBookmarks to true");
        plan.initial_events_end = true;
        plan.from = std::nullopt;
    }
    if (auto timeout = request.query_value("timeoutSeconds"); timeout && !timeout->empty()) {
        auto seconds = parse_version(*timeout);
        if (!seconds) return bad_request(fmt::format("timeoutSeconds: Invalid value: \"{}\"", *timeout));
        plan.timeout = std::chrono::seconds(*seconds);
    }
    return plan;
}

ApiResponse ApiHandler::create(const Route& route, const ApiRequest& request) {
    if (media_type(request.content_type) != "application/json")
        return unsupported_media_type(request.content_type, body_types);
    auto body = parse_object_body(request.body);
    if (!body) return body.error();
    auto write = write_request(route, request);
    if (!write) return write.error();
    // Checked on admission, after decoding and before the schema, as the real server's
    // namespace lifecycle check runs.
    if (rules_.namespaces && !rules_.namespaces->contains(*route.namespace_name))
        return namespace_not_found(*route.namespace_name);
    auto prepared = prepare_create(rules_, route.resource, *route.namespace_name, std::move(*body), *write);
    if (!prepared) return prepared.error();
    std::string name = body_name(prepared->object);
    auto stored = store_.put(route.resource, *route.namespace_name, name,
                             [&](const ObjectPtr& current) -> std::expected<json::value, ApiResponse> {
                                 if (current) return std::unexpected(already_exists(route.resource, name));
                                 return prepared->object;
                             });
    if (!stored) return stored.error();
    return object_answer(201, *stored, prepared->warnings);
}

ApiResponse ApiHandler::replace(const Route& route, const ApiRequest& request) {
    if (media_type(request.content_type) != "application/json")
        return unsupported_media_type(request.content_type, body_types);
    auto body = parse_object_body(request.body);
    if (!body) return body.error();
    auto write = write_request(route, request);
    if (!write) return write.error();
    std::vector<std::string> warnings;
    auto stored = store_.put(route.resource, *route.namespace_name, *route.name,
                             [&](const ObjectPtr& current) -> std::expected<json::value, ApiResponse> {
                                 if (!current) return std::unexpected(not_found(route.resource, *route.name));
                                 auto prepared = prepare_update(rules_, route.resource, *route.namespace_name, *route.name,
                                                                *current, *body, VersionCheck::Required, *write);
                                 if (!prepared) return std::unexpected(std::move(prepared.error()));
                                 warnings = std::move(prepared->warnings);
                                 return std::move(prepared->object);
                             });
    if (!stored) return stored.error();
    return object_answer(200, *stored, warnings);
}

ApiResponse ApiHandler::patch(const Route& route, const ApiRequest& request) {
    std::string type = media_type(request.content_type);
    bool merge = type == "application/merge-patch+json";
    if (!merge && type != "application/json-patch+json") return unsupported_media_type(request.content_type, patch_types);
    boost::system::error_code error;
    json::value document = json::parse(request.body, error);
    if (error) return bad_request(fmt::format("error decoding patch: {}", error.message()));
    auto write = write_request(route, request);
    if (!write) return write.error();
    write->patch = true;
    std::vector<std::string> warnings;
    auto stored = store_.put(
        route.resource, *route.namespace_name, *route.name,
        [&](const ObjectPtr& current) -> std::expected<json::value, ApiResponse> {
            if (!current) return std::unexpected(not_found(route.resource, *route.name));
            json::value patched;
            if (merge) {
                patched = merge_patch(current->value, document);
            } else {
                auto applied = json_patch(current->value, document);
                if (!applied)
                    return std::unexpected(applied.error().malformed ? bad_request(applied.error().message)
                                                                     : status_answer(422, "Invalid", applied.error().message));
                patched = std::move(*applied);
            }
            if (!patched.is_object()) return std::unexpected(bad_request("the patched object is not a JSON object"));
            auto prepared = prepare_update(rules_, route.resource, *route.namespace_name, *route.name, *current,
                                           std::move(patched), VersionCheck::IfPresent, *write);
            if (!prepared) return std::unexpected(std::move(prepared.error()));
            warnings = std::move(prepared->warnings);
            return std::move(prepared->object);
        });
    if (!stored) return stored.error();
    return object_answer(200, *stored, warnings);
}

ApiResponse ApiHandler::remove(const Route& route, const ApiRequest& request) {
    json::value options;
    if (!request.body.empty()) {
        boost::system::error_code error;
        options = json::parse(request.body, error);
        if (error) return bad_request(fmt::format("error decoding DeleteOptions: {}", error.message()));
    }
    const json::value* preconditions = options.is_object() ? options.as_object().if_contains("preconditions") : nullptr;
    auto removed = store_.remove(route.resource, *route.namespace_name, *route.name,
                                 [&](const ObjectPtr& current) -> std::optional<ApiResponse> {
                                     if (!preconditions || !preconditions->is_object()) return std::nullopt;
                                     const auto& wanted = preconditions->as_object();
                                     const auto& meta = current->value.as_object().at("metadata").as_object();
                                     for (std::string_view key : {"resourceVersion", "uid"}) {
                                         const json::value* want = wanted.if_contains(key);
                                         const json::value* have = meta.if_contains(key);
                                         if (want && want->is_string() && (!have || *have != *want))
                                             return status_answer(409, "Conflict",
                                                                  fmt::format("Precondition failed: {} in precondition: {}, {} in object meta: {}",
                                                                              key == "uid" ? "UID" : "ResourceVersion",
                                                                              std::string(want->as_string()),
                                                                              key == "uid" ? "UID" : "ResourceVersion",
                                                                              have && have->is_string() ? std::string(have->as_string()) : ""));
                                     }
                                     return std::nullopt;
                                 });
    if (!removed) return removed.error();
    const json::object& metadata = (*removed)->value.as_object().at("metadata").as_object();
    return deleted(route.resource, *route.name, string_member(metadata, "uid"));
}

std::expected<WriteRequest, ApiResponse> ApiHandler::write_request(const Route& route, const ApiRequest& request) const {
    auto validation = field_validation_of(request);
    if (!validation) return std::unexpected(std::move(validation.error()));
    return WriteRequest{*validation, manager_of(request.query_value("fieldManager").value_or(""), header_value(request, "user-agent")),
                        route.status, false};
}

ApiResponse ApiHandler::remove_collection(const Route& route, const ApiRequest& request) {
    auto selection = Selection::from_query(request);
    if (!selection) return selection.error();
    std::string items;
    for (const auto& object : store_.list(route.resource, route.namespace_name).objects) {
        if (!selection->matches(*object)) continue;
        auto removed = store_.remove(route.resource, object->namespace_name, object->name,
                                     [](const ObjectPtr&) { return std::optional<ApiResponse>{}; });
        if (!removed) continue;  // deleted meanwhile by someone else
        if (!items.empty()) items += ',';
        items += (*removed)->json;
    }
    return ApiResponse{200, "application/json",
                       fmt::format(R"({{"apiVersion":"{}","items":[{}],"kind":"{}","metadata":{{"resourceVersion":"{}"}}}})",
                                   api_version, items, resource_info(route.resource).list_kind,
                                   store_.current_resource_version()),
                       {}};
}

}  // namespace testcluster
