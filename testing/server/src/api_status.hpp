// Builders of the Kubernetes `Status` answers the test API server gives for failures (401, 404,
// 409, 410, 415, 422, ...) with the messages and reasons the real API server uses, so clients see
// the same error bodies here as in a cluster.
#pragma once

#include "api_types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testcluster {

// A Status answer with the given HTTP code, reason and message; `details_json` (an object text) is
// added as `details` when not empty.
ApiResponse status_answer(unsigned code, std::string_view reason, std::string_view message,
                          std::string_view details_json = {});

// The JSON text of a failure Status object, as also used inside watch ERROR events.
std::string status_json(unsigned code, std::string_view reason, std::string_view message,
                        std::string_view details_json = {});

ApiResponse not_found(Resource resource, std::string_view name);
ApiResponse already_exists(Resource resource, std::string_view name);
ApiResponse conflict(Resource resource, std::string_view name);
ApiResponse bad_request(std::string_view message);
// One field error of a 422 Invalid answer: its reason (FieldValueRequired, FieldValueInvalid,
// FieldValueTypeInvalid, ...), the field path and the message after the path.
struct FieldCause {
    std::string reason;
    std::string field;
    std::string message;
};

// 422 Invalid with every cause, the message aggregating them as "field: message" ("[a, b]" for
// more than one).
ApiResponse invalid(Resource resource, std::string_view name, const std::vector<FieldCause>& causes);
ApiResponse invalid(Resource resource, std::string_view name, std::string_view field, std::string_view message);
// The Success Status a DELETE of one object answers with.
ApiResponse deleted(Resource resource, std::string_view name, std::string_view uid);
ApiResponse unsupported_media_type(std::string_view content_type, std::string_view accepted);
ApiResponse method_not_allowed();
ApiResponse unauthorized();
// A path that no served resource matches: the server's plain-text not-found page, not a Status.
ApiResponse path_not_found(std::string_view path);
// A write into a namespace that does not exist (a core resource: no group in the details).
ApiResponse namespace_not_found(std::string_view ns);
ApiResponse expired(std::string_view message);
// 410 Expired whose list metadata carries a continue token to go on from the current state.
ApiResponse expired_with_continue(std::string_view message, std::string_view continue_token);
// The 429 of the server's flow control: plain text, with Retry-After when `retry_after_seconds` is set.
ApiResponse flow_control_refusal(std::optional<unsigned> retry_after_seconds);

std::string json_quote(std::string_view text);

}  // namespace testcluster
