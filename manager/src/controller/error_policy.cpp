// error_policy: the whole retry strategy for failed reconciles. Every failure of every object is
// logged and retried after the same fixed 2 seconds; there is deliberately no per-object count
// and no growing back-off, so a mended object is picked up again at most 2 seconds later.
#include <chrono>

#include "controller/contract.hpp"
#include "controller/log_target.hpp"
#include "logging/logger.hpp"

namespace controller {

ReconcileAction error_policy(SharedNodeOS /*object*/, const Error& error, SharedData /*context*/) {
    logging::error(log_target, "Reconcile error:{}", error.display());
    return ReconcileAction::requeue(std::chrono::seconds(2));
}

}  // namespace controller
