// What the next run of a NodeOS would do on one snapshot of its namespace, decided by the
// operator's own rules (run_decision, dispatch_walk) instead of a copy of them. A run counts with
// three lists and dispatches from a fourth; a plan takes all four from the one snapshot, which
// is what the run sees whenever nothing changes in between.
#pragma once

#include <optional>
#include <vector>

#include "controller/dispatch_walk.hpp"
#include "controller/run_decision.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"

namespace controller {

struct RunPlan {
    NodeCounts counts;
    RunDecision decision;
    std::optional<WalkPreview> walk;  // only for a Dispatch decision
};

RunPlan plan_run(const crd::NodeOSSpec& spec, const std::vector<crd::NodeInstance>& nodes);

}  // namespace controller
