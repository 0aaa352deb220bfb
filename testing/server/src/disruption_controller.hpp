// The disruption controller's part, played by the server: after every change of pods or budgets
// in a namespace it computes the status of each PodDisruptionBudget there (disruption_budget.hpp)
// and writes it through the status subresource as kube-controller-manager (one write per budget
// whose status changed, each its own resourceVersion and MODIFIED event). A write that finds the
// budget changed since it was read (an eviction took a disruption meanwhile) is computed again,
// as the controller's update conflicts and retries.
//
// With no delay (the default) a change's syncs run before the change is answered. With
// --disruption-sync-delay-ms N they run N ms after the first change (later changes join that
// sync), so a budget can be seen before the controller observed it: an eviction then gets the
// 429 "still being processed". When a disruptedPods entry is due to expire (2 minutes), the
// budget is synced again then.
#pragma once

#include "object_store.hpp"
#include "schema_rules.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace testcluster {

class DisruptionController {
public:
    DisruptionController(ObjectStore& store, const ObjectRules& rules) : store_(store), rules_(rules) {}

    // Pods or budgets of `ns` changed.
    void changed(const std::string& ns);
    // Runs the syncs that are due.
    void run_due(std::chrono::steady_clock::time_point now);
    // Syncs every budget of `ns` now.
    void sync_namespace(const std::string& ns);

private:
    void sync_budget(const std::string& ns, const std::string& name);
    void schedule(const std::string& ns, std::chrono::steady_clock::time_point when);

    ObjectStore& store_;
    const ObjectRules& rules_;
    std::mutex sync_mutex_;  // one sync at a time, as the controller's single worker
    std::mutex pending_mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> pending_;  // namespace -> when to sync
};

}  // namespace testcluster
