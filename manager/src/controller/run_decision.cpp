#include "controller/run_decision.hpp"

namespace controller {

NodeCounts count_states(const std::vector<crd::NodeInstance>& nodes) {
    return {count_in_state(nodes, crd::state_idle), count_in_state(nodes, crd::state_updating),
            count_in_state(nodes, crd::state_rollback)};
}

RunDecision decide_run(const crd::NodeOSSpec& spec, const NodeCounts& counts) {
    if (counts.idle == 0) return NoIdleNodes{};
    if (counts.updating > 0 && counts.rollback > 0) return MixedStates{};
    if (spec.concurrent < 1) return ConcurrentTooLow{};
    // 32-bit subtraction as the run makes it; the limit of one operation ignores the other's nodes.
    if (spec.opstype == "update") return Dispatch{crd::state_updating, spec.concurrent - counts.updating};
    if (spec.opstype == "rollback") return Dispatch{crd::state_rollback, spec.concurrent - counts.rollback};
    if (spec.opstype == "check") return CheckOnly{};
    return NoOperation{};
}

}  // namespace controller
