// The schema step of every write of a custom object, in the API server's order: prune unknown
// fields and drop nulls (reporting the pruned fields by the request's field validation: a
// warning each, a refusal, or nothing), then validate the result and refuse it with every cause.
#pragma once

#include "api_types.hpp"
#include "crd_schema.hpp"
#include "schema_validation.hpp"

#include <boost/json/value.hpp>

#include <chrono>

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testcluster {

// The server's fixed behaviour: the definitions it serves, the version it answers as, the
// namespaces that exist, and how its stand-ins for the kubelet and the disruption controller act.
struct ObjectRules {
    CrdSet crds;
    Emulation emulation = Emulation::V1_35;
    std::optional<std::set<std::string, std::less<>>> namespaces{};  // none: every namespace exists
    // How long a pod deleted with a grace period stays Terminating (deletionTimestamp set, still
    // listed) before it is removed; 0: removed at once, as no kubelet runs to finish it.
    std::chrono::seconds terminating{0};
    // How long after a change of pods or budgets the disruption controller updates the budgets'
    // status; 0: before the answer to the change.
    std::chrono::milliseconds disruption_sync_delay{0};
};

enum class FieldValidation { Strict, Warn, Ignore };

// The fieldValidation query value; absent or empty means Warn.
std::expected<FieldValidation, ApiResponse> field_validation_of(const ApiRequest& request);

// What one write asks for, beyond its body.
struct WriteRequest {
    FieldValidation validation = FieldValidation::Warn;
    std::string manager;
    bool status_subresource = false;  // written through .../status
    bool patch = false;               // the body is the result of applying a patch
    bool dry_run = false;             // dryRun=All: answered as if stored, nothing changes
};

// Prunes `object` (a whole object, or its `status` for a status write) and returns the warning
// texts to send, or the Strict refusal.
std::expected<std::vector<std::string>, ApiResponse> prune_for_write(const ObjectRules& rules, Resource resource,
                                                                     const std::string& name, boost::json::value& object,
                                                                     const WriteRequest& request);

// Validates the object to be stored: the whole object, or only `status` for a status write.
std::optional<ApiResponse> validate_for_write(const ObjectRules& rules, Resource resource, const std::string& name,
                                              const boost::json::value& object, const WriteRequest& request);

}  // namespace testcluster
