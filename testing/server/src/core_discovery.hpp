// The discovery (and OpenAPI v3) documents of the built-in kinds served: /api/v1 (nodes, nodes/status, pods,
// pods/status and pods/eviction, the last one naming group policy, version v1 and kind Eviction,
// which is what kubectl drain looks for before it evicts rather than deletes), the groups policy
// (poddisruptionbudgets) and apps (daemonsets) for /apis, and their group and version documents.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace testcluster {

// The entries of /apis for the built-in groups, in the server's order (before the custom ones).
boost::json::array builtin_group_entries();

// The document of /api/v1, /apis/policy, /apis/policy/v1, /apis/apps or /apis/apps/v1.
std::optional<boost::json::value> builtin_discovery_document(std::string_view path);

// The entries of the built-in group versions ("api/v1", "apis/policy/v1", "apis/apps/v1") for the
// paths of /openapi/v3, and their documents. A document names each kind's write operations with
// the query parameter fieldValidation, which tells kubectl that the server checks fields itself
// (so `kubectl create -f pod.yaml` validates on the server, as against a real one), and a schema
// per kind without its fields (kubectl explain shows no fields of these kinds here).
boost::json::object builtin_openapi_v3_index();
std::optional<boost::json::value> builtin_openapi_v3_document(std::string_view path);

}  // namespace testcluster
