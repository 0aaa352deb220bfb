// The arithmetic of a PodDisruptionBudget, as the disruption controller
// (pkg/controller/disruption/disruption.go) and the eviction handler compute it, kept free of the
// store so that it can be tested alone.
//
// - currentHealthy: the matching pods that are Ready, not terminating, and not in disruptedPods
//   with an eviction younger than 2 minutes.
// - expectedPods: the real controller adds up the scale of the pods' controllers (Deployment,
//   ReplicaSet, StatefulSet, ...). This server runs no workload controllers, so expectedPods is the
//   number of matching pods (terminating ones included), which is also what the real controller
//   takes for an integer minAvailable. A pod evicted and gone lowers expectedPods here, where a
//   ReplicaSet would have made a new one.
// - desiredHealthy: minAvailable as an integer; minAvailable as a percentage of expectedPods,
//   rounded up; or expectedPods - maxUnavailable (a percentage rounded up), never below 0. With
//   neither set, 0.
// - disruptionsAllowed: currentHealthy - desiredHealthy, never below 0, and 0 when expectedPods is 0.
// - disruptedPods keeps the entries of matching pods that are not terminating and whose eviction
//   is younger than 2 minutes; the controller looks again when the first of them expires.
// - the condition DisruptionAllowed: True/SufficientPods when disruptions are allowed, else
//   False/InsufficientPods; False/SyncFailed with the error when the spec cannot be computed.
#pragma once

#include "selectors.hpp"
#include "time_text.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testcluster {

inline constexpr std::chrono::minutes disrupted_pod_timeout{2};  // the controller's DeletionTimeout
inline constexpr std::size_t max_disrupted_pods = 2000;          // the eviction handler's MaxDisruptedPodSize

struct BudgetPod {
    std::string name;
    bool ready = false;
    bool terminating = false;  // deletionTimestamp set
};

using DisruptedPods = std::map<std::string, WallClock::time_point, std::less<>>;

struct BudgetCounts {
    std::int64_t expected_pods = 0;
    std::int64_t desired_healthy = 0;
    std::int64_t current_healthy = 0;
    std::int64_t disruptions_allowed = 0;
    DisruptedPods disrupted_pods;
    std::optional<WallClock::time_point> recheck;  // when the first disruptedPods entry expires
};

// An IntOrString scaled against `total` as GetScaledValueFromIntOrPercent does (a percentage
// "N%" is N × total / 100, rounded up or down); the error text otherwise.
std::expected<std::int64_t, std::string> scaled_value(const boost::json::value& int_or_percent, std::int64_t total,
                                                      bool round_up);

// The controller's computation for a budget `spec` and its matching pods; the error makes the sync
// fail (a percentage that does not parse).
std::expected<BudgetCounts, std::string> compute_budget(const boost::json::object& spec, const std::vector<BudgetPod>& pods,
                                                        const DisruptedPods& disrupted, WallClock::time_point now);

// Sets the condition of `type` in a metav1.Condition list as apimachinery's SetStatusCondition
// does: lastTransitionTime moves only when the status changes.
void set_status_condition(boost::json::array& conditions, std::string_view type, std::string_view status,
                          std::string_view reason, std::string_view message, std::int64_t observed_generation,
                          WallClock::time_point now);

// DisruptionAllowed after a change of disruptionsAllowed: True/SufficientPods above 0, else
// False/InsufficientPods (UpdateDisruptionAllowedCondition), observed at status.observedGeneration.
void update_disruption_allowed_condition(boost::json::object& status, WallClock::time_point now);

// The status the controller writes from `counts` (conditions carried over from `previous`).
boost::json::value budget_status(const BudgetCounts& counts, const boost::json::value& previous, std::int64_t generation,
                                 WallClock::time_point now);
// The status of a failed sync: disruptionsAllowed 0 and DisruptionAllowed False/SyncFailed.
boost::json::value failed_budget_status(const boost::json::value& previous, std::string_view message,
                                        WallClock::time_point now);

// status.disruptedPods of a budget.
DisruptedPods disrupted_pods_of(const boost::json::value& status);
boost::json::object disrupted_pods_json(const DisruptedPods& pods);

// A pod's Ready condition is True.
bool pod_is_ready(const boost::json::value& pod);

}  // namespace testcluster
