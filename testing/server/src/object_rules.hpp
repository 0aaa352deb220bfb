// The checks and server-managed metadata of objects written through the API, as the real API
// server applies them to custom resources: apiVersion and kind, name and namespace against the URL,
// generateName, uid, creationTimestamp, generation (bumped when anything outside metadata changes,
// as for a resource without a status subresource), resourceVersion preconditions, and, in strict
// mode only, the field types of both resources.
#pragma once

#include "api_types.hpp"
#include "object_store.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace testcluster {

// Parses a request body as a JSON object (400 BadRequest otherwise).
std::expected<boost::json::value, ApiResponse> parse_object_body(std::string_view body);

std::expected<boost::json::value, ApiResponse> prepare_create(Resource resource, const std::string& ns,
                                                              boost::json::value body, bool strict);

enum class VersionCheck { Required, IfPresent };

std::expected<boost::json::value, ApiResponse> prepare_update(Resource resource, const std::string& ns,
                                                              const std::string& name, const StoredObject& current,
                                                              boost::json::value body, VersionCheck version_check,
                                                              bool strict);

// metadata.name of a body (empty when absent), for answers that name the object.
std::string body_name(const boost::json::value& body);

}  // namespace testcluster
