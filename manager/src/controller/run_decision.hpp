// What one run decides once it has counted the namespace's nodes: nothing to do, stop the whole
// process, refuse the `concurrent` limit, or act on `opstype`. The operator's reconcile and the
// `kubectl nodeos plan` preview both take this one decision, so the preview cannot drift from
// what the operator then does.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"

namespace controller {

struct NodeCounts {
    std::int32_t idle = 0;
    std::int32_t updating = 0;
    std::int32_t rollback = 0;
};

// Nodes whose state word is exactly `state_word`; any other word counts in no state. Takes owning
// nodes and the items of a listed answer alike.
template <class Nodes>
std::int32_t count_in_state(const Nodes& nodes, std::string_view state_word) {
    std::int32_t count = 0;
    for (const auto& node : nodes) {
        if (node.spec.status == state_word) ++count;
    }
    return count;
}

// The three counts of one snapshot of a namespace.
NodeCounts count_states(const std::vector<crd::NodeInstance>& nodes);

struct NoIdleNodes {};             // requeue, whatever else the counts and the spec hold
struct MixedStates {};             // updating and rollback nodes together: the process exits 1
struct ConcurrentTooLow {};        // `concurrent` < 1: the run fails
struct Dispatch {                  // "update" or "rollback": mark up to `max_handle_num` idle nodes
    std::string_view state_word;   // crd::state_updating or crd::state_rollback
    std::int32_t max_handle_num = 0;
};
struct CheckOnly {};               // "check": nothing is marked yet
struct NoOperation {};             // any other opstype, the empty one included

using RunDecision = std::variant<NoIdleNodes, MixedStates, ConcurrentTooLow, Dispatch, CheckOnly, NoOperation>;

// The checks in the order a run makes them: idle nodes first, then the mix, then the limit, and
// only then `opstype` (compared byte for byte).
RunDecision decide_run(const crd::NodeOSSpec& spec, const NodeCounts& counts);

}  // namespace controller
