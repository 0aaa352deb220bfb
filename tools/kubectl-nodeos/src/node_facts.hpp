// What the plugin reads off one NodeInstance beyond its state word: whether its move to a target
// has failed, whether it is in work, what its agent says it is doing, and when its state word was
// last written. Failed, marked and done are the node agent contract's own predicates
// (crd/node_contract.hpp), which the agent, the demo and the chaos judge share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "crd/node_contract.hpp"
#include "crd/nodeinstance.hpp"

namespace kubectl_nodeos {

// A failed node: held after its agent's last attempt ("Failed: ..." on a node still marked), or
// idle with upversion at the target but another version, which the operator never moves again.
bool has_failed(const crd::NodeInstance& node, std::string_view target);

// Marked for work: "updating" or "rollback".
bool is_marked(const crd::NodeInstance& node);

// status.phase, or "" when the agent has written none.
std::string_view phase_of(const crd::NodeInstance& node);

// Why a failed node counts as failed, in a few words: `marked "updating", phase "Failed: ..."`
// or `idle with upversion 2.0 but version 1.0, which the operator never moves again`.
std::string failure_text(const crd::NodeInstance& node, std::string_view target);

// When spec.status was last written: the time of the managedFields entry that owns it (the
// latest, should several), else the object's creationTimestamp; none when neither reads.
std::optional<std::chrono::sys_seconds> last_state_change(const crd::ObjectMeta& metadata);

}  // namespace kubectl_nodeos
