// What the controller loop yields, one item per finished run or failure: a success (the object
// and the action its reconcile returned) or a LoopFailure.
#pragma once

#include <expected>
#include <variant>

#include "controller/contract.hpp"
#include "controller/error.hpp"
#include "nodeos_ref.hpp"
#include "watch_failure.hpp"

namespace controller_loop {

struct Reconciled {
    NodeOSRef ref;
    controller::ReconcileAction action;
};

struct ReconcileFailed {
    controller::Error error;
    NodeOSRef ref;
};
struct ObjectMissing {
    NodeOSRef ref;
};
struct WatchFailed {
    WatchFailure failure;
};

using LoopFailure = std::variant<ReconcileFailed, ObjectMissing, WatchFailed>;
using Outcome = std::expected<Reconciled, LoopFailure>;

}  // namespace controller_loop
