/*
 * Computes how many pods a PodDisruptionBudget lets go at the moment and writes the result as its
 * status. compute_budget turns the spec, the matching pods and the recorded evictions into counts;
 * budget_status renders them, or failed_budget_status does when the spec cannot be evaluated.
 * Evictions under way live in the status itself as disruptedPods, read by disrupted_pods_of and
 * written back after pruning, so each round starts from what the previous one stored. Conditions
 * are carried over between rounds so that their transition times survive.
 */
#include "disruption_budget.hpp"

#include "json_member.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace testcluster {

namespace json = boost::json;

namespace {

// Accepts each of the three number forms the JSON library may hold, cutting a double's fraction; a
// missing or non-numeric member reads as 0.
std::int64_t integer_member(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (!value) return 0;
    if (value->is_int64()) return value->as_int64();
    if (value->is_uint64()) return static_cast<std::int64_t>(value->as_uint64());
    if (value->is_double()) return static_cast<std::int64_t>(value->as_double());
    return 0;
}

// Treats an explicit null like a missing key, so a spec with maxUnavailable null still falls
// through to minAvailable.
const json::value* present(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}

}  // namespace

// A plain integer is returned as it stands, and total and round_up matter only for percentages.
// For "50%" of 5 the product is 2.5, giving 3 rounded up and 2 rounded down. A string without a
// percent sign, such as "5", is refused.
std::expected<std::int64_t, std::string> scaled_value(const json::value& int_or_percent, std::int64_t total, bool round_up) {
    if (int_or_percent.is_int64()) return int_or_percent.as_int64();
    if (int_or_percent.is_uint64()) return static_cast<std::int64_t>(int_or_percent.as_uint64());
    if (!int_or_percent.is_string()) return std::unexpected("invalid value for IntOrString: invalid type: neither int nor percentage");
    std::string_view text = int_or_percent.as_string();
    if (!text.ends_with('%'))
        return std::unexpected("invalid value for IntOrString: invalid type: string is not a percentage");
    std::string_view digits = text.substr(0, text.size() - 1);
    std::int64_t percent = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), percent);
    // Comparing the end pointer catches trailing characters: "5x%" parses as 5 but stops before
    // the "x".
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty())
        return std::unexpected(fmt::format(R"(invalid value for IntOrString: invalid value "{}": strconv.Atoi: parsing "{}": invalid syntax)",
                                           text, digits));
    double scaled = static_cast<double>(percent) * static_cast<double>(total) / 100.0;
    return static_cast<std::int64_t>(round_up ? std::ceil(scaled) : std::floor(scaled));
}

// An error means a percentage or type that cannot be read, and no counts are returned. With
// neither limit in the spec, expected_pods stays 0 and the last check allows no disruption.
std::expected<BudgetCounts, std::string> compute_budget(const json::object& spec, const std::vector<BudgetPod>& pods,
                                                        const DisruptedPods& disrupted, WallClock::time_point now) {
    BudgetCounts counts;
    // No workload controllers here: the matching pods stand for the controllers' scale.
    const auto matching = static_cast<std::int64_t>(pods.size());
    // Takes precedence when both limits are present. With 3 pods and "50%", 1.5 rounds up to 2
    // unavailable, so 1 pod must stay healthy.
    if (const json::value* max_unavailable = present(spec, "maxUnavailable")) {
        counts.expected_pods = matching;
        auto unavailable = scaled_value(*max_unavailable, counts.expected_pods, true);
        if (!unavailable) return std::unexpected(unavailable.error());
        // The floor at 0 covers a limit larger than the pod count, such as 5 with 3 pods, which
        // would otherwise ask for -2.
        counts.desired_healthy = std::max<std::int64_t>(0, counts.expected_pods - *unavailable);
    } else if (const json::value* min_available = present(spec, "minAvailable")) {
        counts.expected_pods = matching;
        if (min_available->is_string()) {
            auto desired = scaled_value(*min_available, counts.expected_pods, true);
            if (!desired) return std::unexpected(desired.error());
            counts.desired_healthy = *desired;
        } else {
            // An integer minAvailable does not depend on the pod count, so the total passed is
            // irrelevant. It is not capped either: 5 with 3 pods asks for 5 healthy pods and
            // allows no disruption.
            auto desired = scaled_value(*min_available, 0, true);
            if (!desired) return std::unexpected(desired.error());
            counts.desired_healthy = *desired;
        }
    }
    // Prunes the recorded evictions: an entry survives only if its pod is still listed, is not yet
    // terminating and has not passed its timeout. recheck ends up as the earliest expiry among the
    // survivors, the first moment at which the counts may change by time alone.
    for (const BudgetPod& pod : pods) {
        if (pod.terminating) continue;
        auto found = disrupted.find(pod.name);
        if (found == disrupted.end()) continue;
        WallClock::time_point expected_deletion = found->second + disrupted_pod_timeout;
        if (expected_deletion < now) continue;  // it was not deleted after all: forget it
        counts.disrupted_pods.emplace(pod.name, found->second);
        if (!counts.recheck || expected_deletion < *counts.recheck) counts.recheck = expected_deletion;
    }
    // Runs after the pruning because it relies on the surviving entries. A pod whose eviction was
    // granted but has not shown up yet is not counted as healthy, so two quick evictions cannot
    // both use the same allowance. Exactly at the expiry time the entry is still kept but the pod
    // counts again.
    for (const BudgetPod& pod : pods) {
        if (pod.terminating) continue;
        auto found = counts.disrupted_pods.find(pod.name);
        if (found != counts.disrupted_pods.end() && found->second + disrupted_pod_timeout > now) continue;
        if (pod.ready) ++counts.current_healthy;
    }
    counts.disruptions_allowed = counts.current_healthy - counts.desired_healthy;
    // Negative results become 0: 2 healthy with 3 desired gives -1, hence none. 5 healthy with 3
    // desired leaves 2.
    if (counts.expected_pods <= 0 || counts.disruptions_allowed <= 0) counts.disruptions_allowed = 0;
    return counts;
}

// Updates the first condition of the given type in place, or appends one if there is none. An
// observed generation of 0 means unknown, and the field is then left out.
void set_status_condition(json::array& conditions, std::string_view type, std::string_view status, std::string_view reason,
                          std::string_view message, std::int64_t observed_generation, WallClock::time_point now) {
    for (json::value& item : conditions) {
        json::object* condition = item.if_object();
        if (!condition || string_member(*condition, "type") != type) continue;
        // The transition time moves only when the status value changes; a new reason or message
        // alone leaves it.
        if (string_member(*condition, "status") != status) {
            (*condition)["status"] = status;
            (*condition)["lastTransitionTime"] = rfc3339(now);
        }
        (*condition)["reason"] = reason;
        (*condition)["message"] = message;
        if (observed_generation != 0)
            (*condition)["observedGeneration"] = observed_generation;
        else
            condition->erase("observedGeneration");
        return;
    }
    json::object condition{{"type", type}, {"status", status}, {"lastTransitionTime", rfc3339(now)},
                           {"reason", reason}, {"message", message}};
    if (observed_generation != 0) condition["observedGeneration"] = observed_generation;
    conditions.push_back(std::move(condition));
}

namespace {

// Creates the array when it is missing or has another type. The reference points into status and
// may dangle once further keys are added there, so it must be used at once.
json::array& conditions_of(json::object& status) {
    json::value& conditions = status["conditions"];
    if (!conditions.is_array()) conditions = json::array{};
    return conditions.as_array();
}

}  // namespace

// Reads disruptionsAllowed and observedGeneration from the status, so both must be in place before
// the call.
void update_disruption_allowed_condition(json::object& status, WallClock::time_point now) {
    bool allowed = integer_member(status, "disruptionsAllowed") > 0;
    set_status_condition(conditions_of(status), "DisruptionAllowed", allowed ? "True" : "False",
                         allowed ? "SufficientPods" : "InsufficientPods", "", integer_member(status, "observedGeneration"), now);
}

// Built from scratch, so of the previous status only the conditions survive; an empty
// disruptedPods is omitted.
json::value budget_status(const BudgetCounts& counts, const json::value& previous, std::int64_t generation,
                          WallClock::time_point now) {
    json::object status{{"currentHealthy", counts.current_healthy},
                        {"desiredHealthy", counts.desired_healthy},
                        {"disruptionsAllowed", counts.disruptions_allowed},
                        {"expectedPods", counts.expected_pods}};
    if (!counts.disrupted_pods.empty()) status["disruptedPods"] = disrupted_pods_json(counts.disrupted_pods);
    if (generation != 0) status["observedGeneration"] = generation;
    // The old conditions have to be copied before the update below, or the condition would be
    // appended as new and its transition time reset on every round.
    if (const json::object* old = previous.if_object())
        if (const json::value* conditions = old->if_contains("conditions"); conditions && conditions->is_array())
            status["conditions"] = *conditions;
    update_disruption_allowed_condition(status, now);
    return status;
}

// Keeps the previous status, including its counts and recorded evictions, but forces the allowance
// to 0, so nothing may be disrupted while the budget cannot be computed. Missing counters are
// filled with 0, and observedGeneration stays at the last value that was computed.
json::value failed_budget_status(const json::value& previous, std::string_view message, WallClock::time_point now) {
    json::object status = previous.is_object() ? previous.as_object() : json::object{};
    status["disruptionsAllowed"] = 0;
    for (std::string_view key : {"currentHealthy", "desiredHealthy", "expectedPods"})
        if (!status.contains(key)) status[key] = 0;
    set_status_condition(conditions_of(status), "DisruptionAllowed", "False", "SyncFailed", message,
                         integer_member(status, "observedGeneration"), now);
    return status;
}

// Entries whose time is not a string or does not parse are dropped, and a status without the map
// gives an empty result.
DisruptedPods disrupted_pods_of(const json::value& status) {
    DisruptedPods pods;
    const json::object* object = status.if_object();
    const json::value* map = object ? object->if_contains("disruptedPods") : nullptr;
    if (!map || !map->is_object()) return pods;
    for (const auto& [name, time] : map->as_object()) {
        if (!time.is_string()) continue;
        if (auto parsed = parse_rfc3339(time.as_string())) pods.emplace(std::string(name), *parsed);
    }
    return pods;
}

json::object disrupted_pods_json(const DisruptedPods& pods) {
    json::object out;
    for (const auto& [name, time] : pods) out[name] = rfc3339(time);
    return out;
}

// The first condition of type Ready decides, and only "True" counts; "Unknown", a missing
// condition or a missing status all mean not ready.
bool pod_is_ready(const json::value& pod) {
    const json::object* object = pod.if_object();
    const json::value* status = object ? object->if_contains("status") : nullptr;
    const json::value* conditions = status && status->is_object() ? status->as_object().if_contains("conditions") : nullptr;
    if (!conditions || !conditions->is_array()) return false;
    for (const json::value& item : conditions->as_array())
        if (const json::object* condition = item.if_object();
            condition && string_member(*condition, "type") == "Ready")
            return string_member(*condition, "status") == "True";
    return false;
}

}  // namespace testcluster
