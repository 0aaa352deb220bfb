// Builders of the Kubernetes `Status` answers the test API server gives for failures (401, 404,
// 409, 410, 415, 422, ...) with the messages and reasons the real API server uses, so clients see
// the same error bodies here as in a cluster.
#pragma once

#include "api_types.hpp"

#include <string>
#include <string_view>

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
ApiResponse invalid(Resource resource, std::string_view name, std::string_view field, std::string_view message);
ApiResponse unsupported_media_type(std::string_view content_type, std::string_view accepted);
ApiResponse method_not_allowed();
ApiResponse unauthorized();
ApiResponse path_not_found(std::string_view path);
ApiResponse expired(std::string_view message);

std::string json_quote(std::string_view text);

}  // namespace testcluster
