#include "api_status.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace testcluster {

namespace {

std::string group_resource(Resource resource) {
    return fmt::format("{}.{}", resource_info(resource).plural, api_group);
}

std::string name_details(Resource resource, std::string_view name) {
    return fmt::format(R"({{"name":{},"group":"{}","kind":"{}"}})", json_quote(name), api_group,
                       resource_info(resource).plural);
}

}  // namespace

std::string json_quote(std::string_view text) {
    return boost::json::serialize(boost::json::string(text));
}

std::string status_json(unsigned code, std::string_view reason, std::string_view message,
                        std::string_view details_json) {
    std::string out = fmt::format(R"({{"kind":"Status","apiVersion":"v1","metadata":{{}},"status":"Failure","message":{})",
                                  json_quote(message));
    if (!reason.empty()) out += fmt::format(R"(,"reason":{})", json_quote(reason));
    if (!details_json.empty()) out += fmt::format(R"(,"details":{})", details_json);
    out += fmt::format(R"(,"code":{}}})", code);
    return out;
}

ApiResponse status_answer(unsigned code, std::string_view reason, std::string_view message,
                          std::string_view details_json) {
    return ApiResponse{code, "application/json", status_json(code, reason, message, details_json), {}};
}

ApiResponse not_found(Resource resource, std::string_view name) {
    return status_answer(404, "NotFound", fmt::format(R"({} "{}" not found)", group_resource(resource), name),
                         name_details(resource, name));
}

ApiResponse already_exists(Resource resource, std::string_view name) {
    return status_answer(409, "AlreadyExists",
                         fmt::format(R"({} "{}" already exists)", group_resource(resource), name),
                         name_details(resource, name));
}

ApiResponse conflict(Resource resource, std::string_view name) {
    return status_answer(
        409, "Conflict",
        fmt::format(R"(Operation cannot be fulfilled on {} "{}": the object has been modified; please apply your )"
                    "changes to the latest version and try again",
                    group_resource(resource), name),
        name_details(resource, name));
}

ApiResponse bad_request(std::string_view message) { return status_answer(400, "BadRequest", message); }

ApiResponse invalid(Resource resource, std::string_view name, std::string_view field, std::string_view message) {
    const auto& info = resource_info(resource);
    std::string text = fmt::format(R"({}.{} "{}" is invalid: {}: {})", info.kind, api_group, name, field, message);
    std::string details = fmt::format(
        R"({{"name":{},"group":"{}","kind":"{}","causes":[{{"reason":"FieldValueInvalid","message":{},"field":{}}}]}})",
        json_quote(name), api_group, info.kind, json_quote(message), json_quote(field));
    return status_answer(422, "Invalid", text, details);
}

ApiResponse unsupported_media_type(std::string_view content_type, std::string_view accepted) {
    (void)content_type;  // the real server does not echo it either
    return status_answer(415, "UnsupportedMediaType",
                         fmt::format("the body of the request was in an unknown format - accepted media types "
                                     "include: {}",
                                     accepted));
}

ApiResponse method_not_allowed() {
    return status_answer(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
}

ApiResponse unauthorized() { return status_answer(401, "Unauthorized", "Unauthorized"); }

ApiResponse path_not_found(std::string_view path) {
    (void)path;
    return status_answer(404, "NotFound", "the server could not find the requested resource");
}

ApiResponse expired(std::string_view message) { return status_answer(410, "Expired", message); }

}  // namespace testcluster
