/*
 * Counts node states, decides from those counts, then previews a dispatch.
 */
#include "controller/plan.hpp"

namespace controller {

RunPlan plan_run(const crd::NodeOSSpec& spec, const std::vector<crd::NodeInstance>& nodes) {
    RunPlan plan{count_states(nodes), NoIdleNodes{}, std::nullopt};
    plan.decision = decide_run(spec, plan.counts);
    if (const auto* dispatch = std::get_if<Dispatch>(&plan.decision)) {
        // The limit may be negative: concurrent 2 with 3 updating nodes gives -1.
        plan.walk = preview_walk(nodes, spec.osversion, dispatch->max_handle_num);
    }
    return plan;
}

}  // namespace controller
