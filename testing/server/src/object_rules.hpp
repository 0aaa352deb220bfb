// The checks and server-managed metadata of objects written through the API, as the real API
// server applies them to custom resources (and, with the rules of core_resources.hpp instead of a
// schema, to the built-in kinds): apiVersion and kind, name and namespace against the URL,
// generateName, uid, creationTimestamp, resourceVersion preconditions, the schema step (pruning,
// field validation, validation), the status subresource (a create drops .status, a main write
// keeps the stored one, a status write changes nothing else), generation (moved only by changes
// outside metadata and, with a status subresource, outside .status) and managedFields.
#pragma once

#include "api_types.hpp"
#include "object_store.hpp"
#include "schema_rules.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace testcluster {

// Parses a request body as a JSON object (400 BadRequest otherwise).
std::expected<boost::json::value, ApiResponse> parse_object_body(std::string_view body);

// The object to store and the warnings to send with the answer.
struct PreparedWrite {
    boost::json::value object;
    std::vector<std::string> warnings;
};

std::expected<PreparedWrite, ApiResponse> prepare_create(const ObjectRules& rules, Resource resource,
                                                         const std::string& ns, boost::json::value body,
                                                         const WriteRequest& request);

enum class VersionCheck { Required, IfPresent };

std::expected<PreparedWrite, ApiResponse> prepare_update(const ObjectRules& rules, Resource resource,
                                                         const std::string& ns, const std::string& name,
                                                         const StoredObject& current, boost::json::value body,
                                                         VersionCheck version_check, const WriteRequest& request);

// The object a server-internal status write stores: `current` with `status`, recorded in
// managedFields as a status update of `manager` (as the server's own loopback client or a
// controller writes it); an empty manager leaves managedFields alone, as a write of the
// registry's store underneath the handlers does.
boost::json::value with_status_written(const ObjectRules& rules, Resource resource, const StoredObject& current,
                                       boost::json::value status, std::string_view manager);

// metadata.name of a body (empty when absent), for answers that name the object.
std::string body_name(const boost::json::value& body);

}  // namespace testcluster
