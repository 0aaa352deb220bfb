// The entry's log lines for the loop's outcomes: one line each, the success at INFO with the
// object's reference and the action, a failure at ERROR with the failure in its debug form.
#pragma once

#include <string>
#include <string_view>

#include "outcome.hpp"

namespace controller_loop {

// The target of the entry's own lines.
inline constexpr std::string_view entry_target = "up_manager";

// "(NodeOSRef { ... }, ReconcileAction { requeue_after: Some(3s) })"
std::string debug_text(const Reconciled& success);
// "ReconcileFailed(<Error debug>, NodeOSRef { ... })", "ObjectMissing(NodeOSRef { ... })",
// "WatchFailed(ListFailed(<ClusterError debug>))", ...
std::string debug_text(const LoopFailure& failure);

// Logs the outcome under the entry's target, outside any span.
void log_outcome(const Outcome& outcome);

}  // namespace controller_loop
