// A Node as the drain reads it (the facts the agent acts on and the resourceVersion its patches
// are guarded by), the two merge patches that cordon and uncordon it, and the judgement of a Node
// read while waiting for it to come back from a reboot.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "drain/node_drain.hpp"

namespace drain::detail {

struct NodeState {
    NodeFacts facts;
    std::string resource_version;
};

std::expected<NodeState, std::string> read_node_state(std::string_view body);

// Sets spec.unschedulable and our annotation, guarded by `resource_version`.
std::string cordon_patch(std::string_view resource_version);
// Removes both (null deletes a key in a merge patch; an absent unschedulable is false), guarded.
std::string uncordon_patch(std::string_view resource_version);

struct RebootProgress {
    bool new_boot = false;  // a boot ID is reported and differs from the one before the reboot
    bool ready = false;
    bool back() const { return new_boot && ready; }
};

RebootProgress reboot_progress(const NodeFacts& node, std::string_view previous_boot_id);

// "node did not come back Ready with a new boot ID within 10m (boot ID unchanged)"; the
// parenthesis says what the last reading of the Node lacked, or why it could not be read.
std::string reboot_timeout_message(std::chrono::milliseconds timeout, const std::optional<RebootProgress>& last,
                                   std::string_view last_read_failure);

}  // namespace drain::detail
