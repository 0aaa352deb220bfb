// `metadata.managedFields` as the API server keeps it for updates: one entry per manager (and
// subresource), each naming in FieldsV1 form ({"f:spec":{"f:status":{}}}) the fields that manager
// set last. A write takes over the fields it changes from every other manager; fields it removes
// belong to nobody; an entry left with no field goes. Plausible rather than a full merge engine:
// lists are atomic and every operation is an Update.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace testcluster {

struct FieldWriter {
    std::string manager;       // the fieldManager query value, else the User-Agent up to its first "/"
    bool status_subresource;   // a write through .../status: it can set only .status
    bool status_is_separate;   // the resource has a status subresource: main writes cannot set .status
};

// The manager a request is recorded under.
std::string manager_of(std::string_view field_manager, std::string_view user_agent);

// Sets metadata.managedFields of `after` from those of `before` (null for a create) and what the
// write changed; `now` is the RFC 3339 time the entry records.
void record_managed_fields(const boost::json::value* before, boost::json::value& after, const FieldWriter& writer,
                           std::string_view api_version, std::string_view now);

}  // namespace testcluster
