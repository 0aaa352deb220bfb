/*
 * Renders loop outcomes as debug text and logs them, choosing the level by whether the outcome
 * holds a success or a failure. A failure's text comes from a visitor over its alternatives.
 */
#include "outcome_text.hpp"

#include "logging/logger.hpp"

namespace controller_loop {
namespace {

// Needs an overload for each alternative of LoopFailure; std::visit does not compile if one has no
// match.
struct FailureDebug {
    std::string operator()(const ReconcileFailed& failure) const {
        return "ReconcileFailed(" + failure.error.debug() + ", " + failure.ref.debug() + ")";
    }
    std::string operator()(const ObjectMissing& failure) const { return "ObjectMissing(" + failure.ref.debug() + ")"; }
    std::string operator()(const WatchFailed& failure) const {
        return "WatchFailed(" + debug_text(failure.failure) + ")";
    }
};

}  // namespace

std::string debug_text(const Reconciled& success) {
    return "(" + success.ref.debug() + ", " + success.action.debug() + ")";
}

std::string debug_text(const LoopFailure& failure) { return std::visit(FailureDebug{}, failure); }

void log_outcome(const Outcome& outcome) {
    if (outcome) {
        logging::info(entry_target, "operator manager reconciled {}", debug_text(*outcome));
    } else {
        logging::error(entry_target, "operator manager reconcile failed: {}", debug_text(outcome.error()));
    }
}

}  // namespace controller_loop
