// What the plugin reads off one NodeInstance beyond its state word: whether its move to a target
// has failed, whether it is in work, what its agent says it is doing, and when its state word was
// last written.
//
// A node has failed when its agent gave up while it still holds its mark (a phase starting with
// "Failed:" on a node that is not idle: it keeps its slot until someone acts), or when it is idle
// with upversion at the target but another version (set back by hand, or left so by an agent):
// the operator passes over an idle node whose upversion is already the target, so that node never
// moves again by itself. A stale "Failed:" phase on an idle node is not a failure: once idle, the
// node is either done, or released for another try, or caught by the second rule.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "crd/nodeinstance.hpp"

namespace kubectl_nodeos {

// The start of the phase an agent writes after its last attempt.
inline constexpr std::string_view failed_phase_prefix = "Failed:";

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
