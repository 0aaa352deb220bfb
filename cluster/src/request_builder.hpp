// Request building for the typed handles: URL paths, the query strings in their fixed key order
// and encoding (the WHATWG application/x-www-form-urlencoded serializer), the checks made before
// anything is sent, and the finished HttpRequest of each call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "cluster/client.hpp"
#include "cluster/cluster_error.hpp"
#include "cluster/options.hpp"

namespace cluster::detail {

// One key or value in the form serializer's encoding.
std::string form_encode(std::string_view text);

// A name or namespace is put into the path unchanged; one that is not a valid path segment, or
// that would change the path's structure ("/", "?", "#", "." or ".."), fails here.
std::expected<void, ClusterError> check_path_segment(std::string_view segment);

std::string_view content_type(PatchKind kind);

std::expected<HttpRequest, ClusterError> list_request(std::string_view collection_path,
                                                      const ListOptions& options);
std::expected<HttpRequest, ClusterError> watch_request(std::string_view collection_path,
                                                       const WatchOptions& options,
                                                       std::string_view resource_version);
std::expected<HttpRequest, ClusterError> patch_request(std::string_view collection_path, std::string_view name,
                                                       const PatchOptions& options, PatchKind kind,
                                                       const boost::json::value& document);

}  // namespace cluster::detail
