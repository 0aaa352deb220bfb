/*
 * Turns failures, and one success, into finished ApiResponse records whose JSON bodies are put
 * together from format strings. Most builders compose a message and perhaps a details text, then
 * pass through status_answer, which wraps the body made by status_json. The Success answer and the
 * Expired answer with a continue token write their own bodies, because status_json has fixed
 * "Failure" and empty metadata. Plain-text errors go through plain_text_error instead. Nothing is
 * kept between calls. Caller-supplied text must pass json_quote before it enters JSON, while
 * group, plural and kind come from the resource table and are inserted as they are.
 */
#include "api_status.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace testcluster {

namespace {

// The group member of a Status's details: left out for the core group (omitempty).
std::string group_member(std::string_view group) {
    // The result ends in a comma, so callers must place it before another member; "policy" gives
    // "group":"policy", and the "kind" member follows it.
    return group.empty() ? std::string{} : fmt::format(R"("group":"{}",)", group);
}

// The "kind" member carries the plural here, so pod "a" gives {"name":"a","kind":"pods"}; the
// details of an Invalid answer carry the real kind instead.
std::string name_details(Resource resource, std::string_view name) {
    const auto& info = resource_info(resource);
    return fmt::format(R"({{"name":{},{}"kind":"{}"}})", json_quote(name), group_member(info.group), info.plural);
}

// "Kind.group" of an Invalid answer; the Kind alone for the core group.
std::string group_kind(const ResourceInfo& info) {
    return info.group.empty() ? std::string(info.kind) : fmt::format("{}.{}", info.kind, info.group);
}

}  // namespace

// The result includes the surrounding quotes as well as the escapes, so format strings must not
// add quotes around it. Empty text becomes a pair of quotes, which is still a valid JSON value.
std::string json_quote(std::string_view text) {
    return boost::json::serialize(boost::json::string(text));
}

std::string status_json(unsigned code, std::string_view reason, std::string_view message,
                        std::string_view details_json) {
    // The object stays open until the code is appended. Each optional member below brings its own
    // leading comma, so leaving one out cannot break the JSON.
    std::string out = fmt::format(R"({{"kind":"Status","apiVersion":"v1","metadata":{{}},"status":"Failure","message":{})",
                                  json_quote(message));
    if (!reason.empty()) out += fmt::format(R"(,"reason":{})", json_quote(reason));
    // Inserted verbatim: the caller must pass a complete JSON value, with any text inside it
    // already quoted.
    if (!details_json.empty()) out += fmt::format(R"(,"details":{})", details_json);
    out += fmt::format(R"(,"code":{}}})", code);
    return out;
}

ApiResponse status_answer(unsigned code, std::string_view reason, std::string_view message,
                          std::string_view details_json) {
    return ApiResponse{code, "application/json", status_json(code, reason, message, details_json), {}};
}

ApiResponse not_found(Resource resource, std::string_view name) {
    // The name goes into the message unescaped because status_json escapes the message as a whole;
    // quoting it here as well would escape it twice. The details text is not escaped later, so
    // name_details quotes the name itself.
    return status_answer(404, "NotFound", fmt::format(R"({} "{}" not found)", group_resource(resource), name),
                         name_details(resource, name));
}

ApiResponse namespace_not_found(std::string_view ns) {
    // Namespaces have no Resource value and so no table row, which is why the plural and the
    // details are spelled out.
    return status_answer(404, "NotFound", fmt::format(R"(namespaces "{}" not found)", ns),
                         fmt::format(R"({{"name":{},"kind":"namespaces"}})", json_quote(ns)));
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

// Builds the message and the cause list in one pass. For pod "a", a single cause with field
// "spec.x" and message "Required value" reads: Pod "a" is invalid: spec.x: Required value. Two
// causes are joined as "[first, second]", and an empty vector gives "[]" with an empty cause list.
ApiResponse invalid(Resource resource, std::string_view name, const std::vector<FieldCause>& causes) {
    const auto& info = resource_info(resource);
    std::vector<std::string> texts;
    std::string cause_list;
    for (const FieldCause& cause : causes) {
        std::string text = cause.field.empty() ? cause.message : fmt::format("{}: {}", cause.field, cause.message);
        // Duplicates are judged by field and message only, so a cause differing just in its reason
        // is dropped and the first reason stays. Skipping before both appends keeps the message
        // and the cause list in step.
        if (std::find(texts.begin(), texts.end(), text) != texts.end()) continue;  // the server lists each once
        texts.push_back(text);
        if (!cause_list.empty()) cause_list += ',';
        cause_list += fmt::format(R"({{"reason":{},"message":{})", json_quote(cause.reason), json_quote(cause.message));
        // Closes the cause object opened above, with or without a field member. The lone "}" is
        // not a format string, so its brace is not doubled.
        cause_list += cause.field.empty() ? "}" : fmt::format(R"(,"field":{}}})", json_quote(cause.field));
    }
    std::string aggregate = texts.size() == 1 ? texts.front() : fmt::format("[{}]", fmt::join(texts, ", "));
    std::string text = fmt::format(R"({} "{}" is invalid: {})", group_kind(info), name, aggregate);
    std::string details = fmt::format(R"({{"name":{},{}"kind":"{}","causes":[{}]}})", json_quote(name),
                                      group_member(info.group), info.kind, cause_list);
    return status_answer(422, "Invalid", text, details);
}

ApiResponse invalid(Resource resource, std::string_view name, std::string_view field, std::string_view message) {
    // The reason is derived from the start of the message, case-sensitively: "Required value:
    // name" gives FieldValueRequired, any other wording FieldValueInvalid. A caller needing
    // another reason must use the overload taking causes.
    std::string_view reason = message.starts_with("Required value") ? "FieldValueRequired" : "FieldValueInvalid";
    return invalid(resource, name, {FieldCause{std::string(reason), std::string(field), std::string(message)}});
}

// The details name the plural as "kind", as name_details does, and add the uid, which is written
// even when empty.
ApiResponse deleted(Resource resource, std::string_view name, std::string_view uid) {
    const auto& info = resource_info(resource);
    return ApiResponse{200, "application/json",
                       fmt::format(R"({{"kind":"Status","apiVersion":"v1","metadata":{{}},"status":"Success",)"
                                   R"("details":{{"name":{},{}"kind":"{}","uid":{}}}}})",
                                   json_quote(name), group_member(info.group), info.plural, json_quote(uid)),
                       {}};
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

namespace {

// The plain-text error page of the server's HTTP layer: the text and a line feed, marked so that
// no client sniffs another type from it.
ApiResponse plain_text_error(unsigned code, std::string_view text) {
    return ApiResponse{code, "text/plain; charset=utf-8", fmt::format("{}\n", text),
                       {{"X-Content-Type-Options", "nosniff"}}};
}

}  // namespace

ApiResponse path_not_found(std::string_view path) {
    (void)path;  // the real page does not name it either
    return plain_text_error(404, "404 page not found");
}

ApiResponse expired(std::string_view message) { return status_answer(410, "Expired", message); }

// The token sits in metadata, where a client reads it as it would from a list. The code appears
// both in the body and as the HTTP status, so the two must be changed together.
ApiResponse expired_with_continue(std::string_view message, std::string_view continue_token) {
    std::string body = fmt::format(
        R"({{"kind":"Status","apiVersion":"v1","metadata":{{"continue":{}}},"status":"Failure","message":{},)"
        R"("reason":"Expired","code":410}})",
        json_quote(continue_token), json_quote(message));
    return ApiResponse{410, "application/json", std::move(body), {}};
}

ApiResponse flow_control_refusal(std::optional<unsigned> retry_after_seconds) {
    ApiResponse answer = plain_text_error(429, "Too many requests, please try again later.");
    // Tests for presence, not for a non-zero value: 0 still sends "Retry-After: 0", and only
    // nullopt leaves the header out.
    if (retry_after_seconds) answer.headers.emplace_back("Retry-After", std::to_string(*retry_after_seconds));
    return answer;
}

}  // namespace testcluster
