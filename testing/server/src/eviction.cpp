/*
 * Answers a request to evict a pod: the request is validated, the pod's budget is asked for a
 * disruption where one is needed, and the pod is then marked with a DisruptionTarget condition and
 * deleted. Pods that are finished, pending or terminating skip the budget. The budget's status is
 * shared with the disruption controller: an eviction lowers disruptionsAllowed and records the pod
 * in disruptedPods, and the controller later recomputes both. Decisions on preconditions and
 * budgets are made inside store writes, against the object being replaced. The controller is told
 * of the change last, once the outcome is known.
 */
#include "eviction.hpp"

#include "api_status.hpp"
#include "delete_options.hpp"
#include "disruption_budget.hpp"
#include "json_member.hpp"
#include "label_selector_json.hpp"
#include "object_rules.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace testcluster {

namespace json = boost::json;

namespace {

constexpr int eviction_attempts = 20;  // EvictionsRetry
constexpr std::string_view budget_message = "Cannot evict pod as it would violate the pod's disruption budget.";
constexpr std::string_view loopback_manager = "kube-apiserver";
constexpr std::string_view body_types = "application/json, application/yaml, application/vnd.kubernetes.protobuf";

ApiResponse success() {
    return ApiResponse{201, "application/json", R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success","code":201})", {}};
}

// Builds one entry of a details "causes" array. The doubled braces print as single ones, and the
// message goes through json_quote because it is placed in the JSON without quotes of its own.
std::string cause(std::string_view message) {
    return fmt::format(R"({{"reason":"DisruptionBudget","message":{}}})", json_quote(message));
}

// The wait of 10 seconds appears in both the details and the Retry-After header, so the two must
// be changed together.
ApiResponse still_processing(std::string_view budget) {
    ApiResponse answer = status_answer(
        429, "TooManyRequests", budget_message,
        fmt::format(R"({{"causes":[{}],"retryAfterSeconds":10}})",
                    cause(fmt::format("The disruption budget {} is still being processed by the server.", budget))));
    answer.headers.emplace_back("Retry-After", "10");
    return answer;
}

ApiResponse budget_forbidden(std::string_view budget, std::string_view why) {
    return status_answer(403, "Forbidden", fmt::format(R"(poddisruptionbudget.policy "{}" is forbidden: {})", budget, why),
                         fmt::format(R"({{"name":{},"group":"policy","kind":"poddisruptionbudget"}})", json_quote(budget)));
}

// An absent or non-object member reads as an empty object, so lookups can be chained without
// checks. The result may point into the object passed in, which must therefore outlive it.
const json::object& member(const json::object& object, std::string_view key) {
    static const json::object empty;
    const json::value* value = object.if_contains(key);
    return value && value->is_object() ? value->as_object() : empty;
}

// A missing number reads as 0. For a budget at generation 1 with no status yet, observedGeneration
// is 0, and 0 < 1 makes take_disruption answer that it is still being processed.
std::int64_t integer(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && value->is_int64() ? value->as_int64() : 0;
}

// Evicting such a pod takes no healthy pod away from a budget: it has finished, has not started
// running or is already going.
bool can_ignore_budget(const json::object& pod) {
    std::string phase = string_member(member(pod, "status"), "phase");
    return phase == "Succeeded" || phase == "Failed" || phase == "Pending" || member(pod, "metadata").contains("deletionTimestamp");
}

// Differs from can_ignore_budget in the Pending phase alone. A pending pod may start running after
// it was read, so its deletion has to be tied to the version that was judged; finished and
// terminating pods do not go back.
bool should_enforce_resource_version(const json::object& pod) {
    std::string phase = string_member(member(pod, "status"), "phase");
    return !(phase == "Succeeded" || phase == "Failed" || member(pod, "metadata").contains("deletionTimestamp"));
}

// The Eviction's own checks, before anything is read.
struct EvictionRequest {
    DeleteOptions options;
};

std::expected<EvictionRequest, ApiResponse> read_eviction(const ObjectRules& rules, const std::string& ns,
                                                          const std::string& name, const ApiRequest& request) {
    // Parameters are cut off before the comparison: "application/json ; charset=utf-8" becomes
    // "application/json " and then loses its trailing space. Without a semicolon, find gives npos
    // and substr keeps the whole text.
    std::string type = request.content_type.substr(0, request.content_type.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    if (type != "application/json") return std::unexpected(unsupported_media_type(request.content_type, body_types));
    auto body = parse_object_body(request.body);
    if (!body) return std::unexpected(std::move(body.error()));
    const json::object& eviction = body->as_object();
    // An absent apiVersion is accepted, and so is an absent kind below; a value that is present
    // must match, and one that is not a string is shown as JSON in the error.
    if (const json::value* version = eviction.if_contains("apiVersion");
        version && *version != json::value("policy/v1") && *version != json::value("policy/v1beta1"))
        return std::unexpected(bad_request(fmt::format(
            "the API version in the data ({}) does not match the expected API version (policy/v1)",
            version->is_string() ? std::string(version->as_string()) : json::serialize(*version))));
    if (const json::value* kind = eviction.if_contains("kind"); kind && *kind != json::value("Eviction"))
        return std::unexpected(bad_request(fmt::format(
            "the kind in the data ({}) does not match the expected kind (Eviction)",
            kind->is_string() ? std::string(kind->as_string()) : json::serialize(*kind))));
    const json::object& metadata = member(eviction, "metadata");
    std::string given_ns = string_member(metadata, "namespace");
    // The namespace may be left out of the body, whereas the name further down gets no such
    // exemption and has to equal the one in the URL.
    if (!given_ns.empty() && given_ns != ns)
        return std::unexpected(bad_request("the namespace of the provided object does not match the namespace sent on the request"));
    // Without a configured set of namespaces, none is refused here.
    if (rules.namespaces && !rules.namespaces->contains(ns)) return std::unexpected(namespace_not_found(ns));
    if (string_member(metadata, "name") != name)
        return std::unexpected(bad_request("name in URL does not match name in Eviction object"));
    EvictionRequest read;
    if (const json::value* options = eviction.if_contains("deleteOptions")) {
        auto parsed = delete_options_from_json(*options);
        if (!parsed) return std::unexpected(bad_request(parsed.error()));
        read.options = std::move(*parsed);
    }
    std::vector<std::string> query_dry_run;
    for (const auto& [key, value] : request.query)
        if (key == "dryRun") query_dry_run.push_back(value);
    // The query's dryRun values apply when the body has none. If both give values, the lists must
    // be equal, order included; a body list with no query values stands as it is.
    if (read.options.dry_run.empty()) {
        read.options.dry_run = query_dry_run;
    } else if (!query_dry_run.empty() && query_dry_run != read.options.dry_run) {
        return std::unexpected(status_answer(500, "Unknown",
                                             fmt::format("Non-matching dry-run options in request and content: [{}] and [{}]",
                                                         fmt::join(query_dry_run, " "), fmt::join(read.options.dry_run, " "))));
    }
    if (read.options.ignore_store_read_error)
        return std::unexpected(status_answer(
            422, "Invalid",
            fmt::format(R"(Eviction.policy "{}" is invalid: deleteOptions.ignoreStoreReadErrorWithClusterBreakingPotential: )"
                        "Invalid value: true: can not be set for pod eviction, try after removing the option",
                        name),
            fmt::format(R"({{"name":{},"group":"policy","kind":"Eviction","causes":[{{"reason":"FieldValueInvalid",)"
                        R"("message":"Invalid value: true: can not be set for pod eviction, try after removing the option",)"
                        R"("field":"deleteOptions.ignoreStoreReadErrorWithClusterBreakingPotential"}}]}})",
                        json_quote(name))));
    return read;
}

// Holds references to the caller's ns and name, so it must not outlive the evict call that builds
// it.
struct Evictor {
    EvictionParts parts;
    const std::string& ns;
    const std::string& name;

    // The conflict of the condition's write, which names the resource by its kind.
    ApiResponse precondition_conflict(std::string_view why) const {
        return status_answer(409, "Conflict", fmt::format(R"(Operation cannot be fulfilled on Pod "{}": {})", name, why),
                             fmt::format(R"({{"name":{},"kind":"Pod"}})", json_quote(name)));
    }

    // The pod's DisruptionTarget condition (not for a dry run), then its deletion. A
    // resourceVersion precondition is checked by the condition's write and then follows it.
    std::optional<ApiResponse> add_condition_and_delete(DeleteOptions options, bool& conflicted) {
        // Tells run whether a failure was a conflict that may be tried again. It is cleared first
        // so that other failures, such as a pod that is gone, leave it false.
        conflicted = false;
        if (!options.dry()) {
            auto now = WallClock::now();
            auto written = parts.store.put(Resource::Pod, ns, name, [&](const ObjectPtr& latest) -> std::expected<json::value, ApiResponse> {
                if (!latest) return std::unexpected(not_found(Resource::Pod, name));
                const json::object& meta = latest->value.as_object().at("metadata").as_object();
                std::string uid = string_member(meta, "uid");
                // An empty uid or resourceVersion counts as no precondition. The checks run on the
                // object handed over by put, so what is checked is also what the new status is
                // built from.
                if (options.uid && !options.uid->empty() && *options.uid != uid) {
                    conflicted = true;
                    return std::unexpected(precondition_conflict(
                        fmt::format("the UID in the precondition ({}) does not match the UID in record ({}). The object "
                                    "might have been meddled with",
                                    *options.uid, uid)));
                }
                std::string version = std::to_string(latest->resource_version);
                // The versions are compared as text: a precondition of "41" against a record at 42
                // is a conflict.
                if (options.resource_version && !options.resource_version->empty() && *options.resource_version != version) {
                    conflicted = true;
                    return std::unexpected(precondition_conflict(
                        fmt::format("the ResourceVersion in the precondition ({}) does not match the ResourceVersion in "
                                    "record ({}). The object might have been modified",
                                    *options.resource_version, version)));
                }
                const json::object& old_status = member(latest->value.as_object(), "status");
                // The status is copied and the copy edited, leaving the stored object untouched
                // for others holding the same pointer.
                json::value status = old_status;
                // Indexing adds a null member when there are no conditions yet; the next line
                // turns that, or any other non-array, into an empty array.
                json::value& conditions = status.as_object()["conditions"];
                if (!conditions.is_array()) conditions = json::array{};
                bool found = false;
                for (json::value& item : conditions.as_array()) {
                    json::object* condition = item.if_object();
                    if (!condition || string_member(*condition, "type") != "DisruptionTarget") continue;
                    found = true;
                    // The transition time moves only when the status flips to True. Evicting a pod
                    // already marked True keeps its first time, while reason and message are still
                    // refreshed.
                    if (string_member(*condition, "status") != "True") (*condition)["lastTransitionTime"] = rfc3339(now);
                    (*condition)["status"] = "True";
                    (*condition)["reason"] = "EvictionByEvictionAPI";
                    (*condition)["message"] = "Eviction API: evicting";
                }
                if (!found)
                    conditions.as_array().push_back(json::object{{"type", "DisruptionTarget"},
                                                                 {"status", "True"},
                                                                 {"lastProbeTime", nullptr},
                                                                 {"lastTransitionTime", rfc3339(now)},
                                                                 {"reason", "EvictionByEvictionAPI"},
                                                                 {"message", "Eviction API: evicting"}});
                return with_status_written(parts.rules, Resource::Pod, *latest, std::move(status), "");
            });
            if (!written) return std::move(written.error());
            // The write above may have given the pod a new version, so the deletion has to ask for
            // that one: a client's 41 that became 42 is passed on as 42. With no precondition
            // given, none is added.
            if (options.resource_version && !options.resource_version->empty())
                options.resource_version = std::to_string((*written)->resource_version);
        }
        auto removed = parts.deletion.remove(ns, name, options);
        if (!removed) {
            // A 409 from the deletion is reported as a conflict like those of the condition's
            // write, so run treats both steps alike.
            conflicted = removed.error().status == 409;
            return std::move(removed.error());
        }
        return std::nullopt;
    }

    // checkAndDecrement: takes one disruption of `budget` for the pod, or refuses.
    std::optional<ApiResponse> take_disruption(const std::string& budget, bool dry_run) {
        // An empty result means the disruption was granted.
        std::optional<ApiResponse> refusal;
        auto written = parts.store.put(
            Resource::PodDisruptionBudget, ns, budget, [&](const ObjectPtr& latest) -> std::expected<json::value, ApiResponse> {
                if (!latest) return std::unexpected(not_found(Resource::PodDisruptionBudget, budget));
                const json::object& object = latest->value.as_object();
                json::object status = member(object, "status");
                // A status observed at generation 2 says nothing about a spec at generation 3, so
                // its counts must not be used until the controller has caught up.
                if (integer(status, "observedGeneration") < integer(member(object, "metadata"), "generation"))
                    return std::unexpected(still_processing(budget));
                std::int64_t allowed = integer(status, "disruptionsAllowed");
                // A missing disruptionsAllowed reads as 0 and so gets the 429 below, not this 403.
                if (allowed < 0) return std::unexpected(budget_forbidden(budget, "pdb disruptions allowed is negative"));
                DisruptedPods disrupted = disrupted_pods_of(status);
                // Exactly 2000 entries still pass and 2001 are refused. This comes before the test
                // for 0, so an oversized map gives a 403 even when no disruption is left.
                if (disrupted.size() > max_disrupted_pods)
                    return std::unexpected(budget_forbidden(
                        budget, "DisruptedPods map too big - too many evictions not confirmed by PDB controller"));
                if (allowed == 0)
                    return std::unexpected(status_answer(
                        429, "TooManyRequests", budget_message,
                        fmt::format(R"({{"causes":[{}]}})",
                                    cause(fmt::format("The disruption budget {} needs {} healthy pods and has {} currently",
                                                      budget, integer(status, "desiredHealthy"),
                                                      integer(status, "currentHealthy"))))));
                // A dry run goes through the same refusals as a real eviction and then hands back
                // the budget unchanged, so no disruption is used up.
                if (dry_run) return latest->value;
                auto now = WallClock::now();
                status["disruptionsAllowed"] = allowed - 1;
                // The condition needs updating only on reaching 0: going from 3 to 2 leaves
                // disruptions allowed, going from 1 to 0 does not.
                if (allowed - 1 == 0) update_disruption_allowed_condition(status, now);
                // Until the entry is 2 minutes old, the controller does not count this pod as
                // healthy. Without it, a sync that still sees the pod ready would hand the
                // disruption out again. A repeated eviction overwrites the time.
                disrupted[name] = now;
                status["disruptedPods"] = disrupted_pods_json(disrupted);
                return with_status_written(parts.rules, Resource::PodDisruptionBudget, *latest, std::move(status),
                                           loopback_manager);
            });
        if (!written) refusal = std::move(written.error());
        return refusal;
    }

    ApiResponse run(const DeleteOptions& options) {
        ObjectPtr pod;
        // Pods whose budget does not count: deleted straight away, conflicts tried again.
        bool client_version = options.resource_version && !options.resource_version->empty();
        // The loop has no bound of its own; it ends by a return or by the break. The failure of
        // attempt 20 is returned, and a version given by the client is not retried, since reading
        // the pod again cannot make an old version match.
        for (int attempt = 0;; ++attempt) {
            pod = parts.store.get(Resource::Pod, ns, name);
            if (!pod) return not_found(Resource::Pod, name);
            const json::object& object = pod->value.as_object();
            // Judged anew on each attempt: a pod that was pending at first and runs by the next
            // read leaves the loop and must pass its budget. The pod read last is the one used
            // from here on.
            if (!can_ignore_budget(object)) break;
            DeleteOptions delete_options = options;
            if (should_enforce_resource_version(object) && !client_version)
                delete_options.resource_version = std::to_string(pod->resource_version);
            bool conflicted = false;
            auto failure = add_condition_and_delete(delete_options, conflicted);
            if (!failure) return success();
            if (!conflicted || client_version || attempt + 1 >= eviction_attempts) return std::move(*failure);
        }

        std::vector<ObjectPtr> budgets;
        for (const ObjectPtr& budget : parts.store.list(Resource::PodDisruptionBudget, ns).objects) {
            const json::object& spec = member(budget->value.as_object(), "spec");
            auto selector = ObjectLabelSelector::from_json(spec.if_contains("selector"));
            // A budget whose selector cannot be read is treated as not matching.
            if (selector && selector->matches(pod->labels)) budgets.push_back(budget);
        }
        if (budgets.size() > 1)
            return status_answer(500, "", "This pod has more than one PodDisruptionBudget, which the eviction subresource does not support.");
        DeleteOptions delete_options = options;
        bool unhealthy_allowed = false;
        if (budgets.size() == 1) {
            const json::object& budget = budgets.front()->value.as_object();
            const json::object& status = member(budget, "status");
            // An unready pod is not part of currentHealthy, so losing it does not lower that
            // count. With 3 healthy and 3 desired it may go without taking a disruption; with 2 of
            // 3 it has to take one, unless the policy is AlwaysAllow. A desired count of 0 does
            // not qualify by itself.
            if (!pod_is_ready(pod->value)) {
                std::int64_t current = integer(status, "currentHealthy");
                std::int64_t desired = integer(status, "desiredHealthy");
                if (string_member(member(budget, "spec"), "unhealthyPodEvictionPolicy") == "AlwaysAllow" ||
                    (current >= desired && desired > 0))
                    unhealthy_allowed = true;
            }
            // The disruption is taken before the pod is touched. Of two evictions competing for
            // the last one, the second then finds 0 and is refused with its pod intact.
            if (!unhealthy_allowed)
                if (auto refusal = take_disruption(budgets.front()->name, options.dry())) return std::move(*refusal);
        }
        // Ties the deletion to the pod that was seen unready. If it changes in between, for
        // instance by becoming ready, the deletion conflicts instead of bypassing the budget.
        if (unhealthy_allowed) delete_options.resource_version = std::to_string(pod->resource_version);
        bool conflicted = false;
        auto failure = add_condition_and_delete(delete_options, conflicted);
        if (failure) {
            // The client set no version, so this conflict is answered as a 429 asking for another
            // try. The front element exists because unhealthy_allowed is set only when there is
            // exactly one budget.
            if (conflicted && unhealthy_allowed && !client_version) return still_processing(budgets.front()->name);
            return std::move(*failure);
        }
        return success();
    }
};

}  // namespace

// A request that fails validation returns before the controller is told. After that it is told
// even when the eviction was refused or failed, since a disruption or the condition may already
// have been written; a dry run is left out. With no sync delay, the budgets are recomputed before
// the answer is returned.
ApiResponse evict(EvictionParts parts, const std::string& ns, const std::string& name, const ApiRequest& request) {
    auto eviction = read_eviction(parts.rules, ns, name, request);
    if (!eviction) return std::move(eviction.error());
    ApiResponse answer = Evictor{parts, ns, name}.run(eviction->options);
    if (!eviction->options.dry()) parts.controller.changed(ns);
    return answer;
}

}  // namespace testcluster
