// The requests the drain sends, as the API server and kubectl spell them: the Node, its patch,
// one page of the node's pods (cluster-wide, by field selector), one pod, and its eviction.
#pragma once

#include <string>
#include <string_view>

#include "cluster/client.hpp"

namespace drain::detail {

// Pages of this size, as kubectl's default chunk size.
inline constexpr int pod_page_limit = 500;

cluster::HttpRequest get_node_request(std::string_view node);
// A JSON merge patch of the Node (the body carries its own resourceVersion when it is guarded).
cluster::HttpRequest patch_node_request(std::string_view node, std::string body);
// An empty `continue_token` asks for the first page.
cluster::HttpRequest list_node_pods_request(std::string_view node, std::string_view continue_token);
cluster::HttpRequest get_pod_request(std::string_view ns, std::string_view name);
// The policy/v1 Eviction body kubectl sends, with empty delete options: the pod's own grace period.
cluster::HttpRequest evict_pod_request(std::string_view ns, std::string_view name);

// Percent-encoding of a query value or path segment: everything but RFC 3986 unreserved characters.
std::string percent_encode(std::string_view text);

}  // namespace drain::detail
