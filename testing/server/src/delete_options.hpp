// DeleteOptions as the server reads them: from the body of a DELETE (or, when the body is empty,
// from its query: gracePeriodSeconds, dryRun), or from an Eviction's deleteOptions; and the
// preconditions they may carry (uid, resourceVersion), checked against the stored object.
#pragma once

#include "api_types.hpp"
#include "object_store.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace testcluster {

struct DeleteOptions {
    std::optional<std::int64_t> grace_period_seconds;
    std::optional<std::string> uid;               // preconditions.uid
    std::optional<std::string> resource_version;  // preconditions.resourceVersion
    std::vector<std::string> dry_run;
    bool ignore_store_read_error = false;  // ignoreStoreReadErrorWithClusterBreakingPotential

    bool dry() const { return !dry_run.empty(); }
};

// The text of a 400 when the object does not read as DeleteOptions.
std::expected<DeleteOptions, std::string> delete_options_from_json(const boost::json::value& value);
std::expected<DeleteOptions, ApiResponse> delete_options_of(const ApiRequest& request);

// The 409 Conflict of a precondition the stored object does not meet, if any.
std::optional<ApiResponse> precondition_failure(const DeleteOptions& options, const StoredObject& current);

}  // namespace testcluster
