// The read-only documents clients fetch before they touch a resource: /version, the legacy and
// group discovery lists (the built-in kinds' from core_discovery.hpp), and the OpenAPI v2 and v3
// documents that describe the two custom resources (for kubectl's apply validation and explain).
#pragma once

#include "api_types.hpp"
#include "crd_schema.hpp"

#include <optional>
#include <string>

namespace testcluster {

// The answer for a discovery or OpenAPI path, or nullopt when the path is not one of them.
// The resources' schemas in the OpenAPI documents are those of `crds`, the definitions served.
std::optional<ApiResponse> discovery_answer(const ApiRequest& request, const std::string& server_address,
                                            const CrdSet& crds);

}  // namespace testcluster
