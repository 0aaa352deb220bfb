// The read-only documents clients fetch before they touch a resource: /version, the legacy and
// group discovery lists, and the OpenAPI v2 and v3 documents that describe the two resources (for
// kubectl's apply validation and explain).
#pragma once

#include "api_types.hpp"

#include <optional>
#include <string>

namespace testcluster {

// The answer for a discovery or OpenAPI path, or nullopt when the path is not one of them.
std::optional<ApiResponse> discovery_answer(const ApiRequest& request, const std::string& server_address);

}  // namespace testcluster
