/*
 * Keeps the status of each PodDisruptionBudget in step with the pods it selects. A change either
 * syncs its namespace at once or is noted in pending_, from which run_due takes the namespaces
 * whose time has come. A sync reads a budget, computes its status from the matching pods and
 * writes it back if the budget still has the version that was read. The old status is an input
 * too, since its disruptedPods and conditions feed the new one. When both mutexes are held,
 * sync_mutex_ is taken before pending_mutex_.
 */
#include "disruption_controller.hpp"

#include "api_status.hpp"
#include "disruption_budget.hpp"
#include "json_member.hpp"
#include "label_selector_json.hpp"
#include "object_rules.hpp"

#include <boost/json.hpp>

#include <vector>

namespace testcluster {

namespace json = boost::json;

namespace {

constexpr int sync_attempts = 20;
constexpr std::string_view controller_manager = "kube-controller-manager";

// Gives 0 when metadata or an int64 generation is absent, so a status can be built for any stored
// object.
std::int64_t generation_of(const json::object& object) {
    const json::value* metadata = object.if_contains("metadata");
    const json::value* generation = metadata && metadata->is_object() ? metadata->as_object().if_contains("generation") : nullptr;
    return generation && generation->is_int64() ? generation->as_int64() : 0;
}

// The fallback is static because a reference is returned; a local null would be gone before the
// caller read it.
const json::value& member_or_null(const json::object& object, std::string_view key) {
    static const json::value null;
    const json::value* value = object.if_contains(key);
    return value ? *value : null;
}

// The status the controller would write for `budget`, with the time it wants to look again.
json::value computed_status(const ObjectStore& store, const StoredObject& budget, WallClock::time_point now,
                            std::optional<WallClock::time_point>& recheck) {
    const json::object& object = budget.value.as_object();
    const json::value& spec_value = member_or_null(object, "spec");
    // Stands in for an absent or non-object spec. It must outlive the reference bound to it on the
    // next line.
    const json::object empty;
    const json::object& spec = spec_value.is_object() ? spec_value.as_object() : empty;
    const json::value& previous = member_or_null(object, "status");
    auto selector = ObjectLabelSelector::from_json(spec.if_contains("selector"));
    // A selector that cannot be read becomes a SyncFailed status, and recheck stays unset, so no
    // later sync is scheduled from here.
    if (!selector) return failed_budget_status(previous, selector.error(), now);
    std::vector<BudgetPod> pods;
    for (const ObjectPtr& pod : store.list(Resource::Pod, budget.namespace_name).objects) {
        if (!selector->matches(pod->labels)) continue;
        const json::object& meta = pod->value.as_object().at("metadata").as_object();
        pods.push_back(BudgetPod{pod->name, pod_is_ready(pod->value), meta.contains("deletionTimestamp")});
    }
    auto counts = compute_budget(spec, pods, disrupted_pods_of(previous), now);
    if (!counts) return failed_budget_status(previous, counts.error(), now);
    recheck = counts->recheck;
    return budget_status(*counts, previous, generation_of(object), now);
}

}  // namespace

void DisruptionController::changed(const std::string& ns) {
    if (rules_.disruption_sync_delay.count() == 0) {
        sync_namespace(ns);
        return;
    }
    std::lock_guard lock(pending_mutex_);
    // A sync already waiting takes this change along, as the controller's queue holds a key once.
    pending_.try_emplace(ns, std::chrono::steady_clock::now() + rules_.disruption_sync_delay);
}

void DisruptionController::schedule(const std::string& ns, std::chrono::steady_clock::time_point when) {
    std::lock_guard lock(pending_mutex_);
    auto [entry, added] = pending_.try_emplace(ns, when);
    // The earlier time wins: with a sync waiting at 100 s, a request for 91 s moves it forward and
    // one for 120 s leaves it alone.
    if (!added && when < entry->second) entry->second = when;
}

void DisruptionController::run_due(std::chrono::steady_clock::time_point now) {
    // Names are collected under the lock and synced after its release, because a sync may call
    // schedule, which locks the same non-recursive mutex.
    std::vector<std::string> due;
    {
        std::lock_guard lock(pending_mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second > now) {
                ++it;
                continue;
            }
            due.push_back(it->first);
            it = pending_.erase(it);
        }
    }
    for (const std::string& ns : due) sync_namespace(ns);
}

void DisruptionController::sync_namespace(const std::string& ns) {
    std::lock_guard lock(sync_mutex_);
    // Only the name is passed on; sync_budget reads the budget afresh, so one deleted since the
    // listing is simply skipped.
    for (const ObjectPtr& budget : store_.list(Resource::PodDisruptionBudget, ns).objects) sync_budget(ns, budget->name);
}

void DisruptionController::sync_budget(const std::string& ns, const std::string& name) {
    for (int attempt = 0; attempt < sync_attempts; ++attempt) {
        ObjectPtr budget = store_.get(Resource::PodDisruptionBudget, ns, name);
        if (!budget) return;
        auto now = WallClock::now();
        std::optional<WallClock::time_point> recheck;
        json::value status = computed_status(store_, *budget, now, recheck);
        // Tells a lost race from other failures: only a version mismatch is worth computing again,
        // at most 20 times in all.
        bool conflicted = false;
        auto written = store_.put(Resource::PodDisruptionBudget, ns, name,
                                  [&](const ObjectPtr& latest) -> std::expected<json::value, ApiResponse> {
                                      if (!latest || latest->resource_version != budget->resource_version) {
                                          conflicted = true;
                                          return std::unexpected(conflict(Resource::PodDisruptionBudget, name));
                                      }
                                      return with_status_written(rules_, Resource::PodDisruptionBudget, *latest, status,
                                                                 controller_manager);
                                  });
        if (!written && conflicted) continue;
        if (written && recheck) {
            // The expiry is wall-clock time while pending_ uses the steady clock, so the remaining
            // time is carried over. The extra second puts the sync past the expiry: an entry with
            // 90 s left is looked at after 91 s.
            auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*recheck - WallClock::now());
            schedule(ns, std::chrono::steady_clock::now() + wait + std::chrono::seconds(1));
        }
        return;
    }
}

}  // namespace testcluster
