// The node agent contract as every reader of a NodeInstance applies it: the state word an operation
// marks nodes with, the forms of status.phase an agent writes, and what a failed node, a done node
// and a complete rollout are. The agent writes by these words, and the plugin, the demo and the
// chaos judge read by them, so that no two of them can disagree on where a node stands.
#pragma once

#include <concepts>
#include <ranges>
#include <string_view>

#include "crd/nodeinstance.hpp"

namespace crd {

// The state word a NodeOS's opstype marks nodes with: "updating" for "update", "rollback" for
// "rollback", and none ("") for "check" or any other word.
std::string_view state_word_for(std::string_view opstype);

// Marked for work: "updating" or "rollback".
bool is_marked(std::string_view state);

// The start of each form of status.phase an agent writes (V the target version).
namespace phase {
inline constexpr std::string_view idle_prefix = "Idle: ";                // "Idle: V"
inline constexpr std::string_view waiting_prefix = "Waiting: ";          // window, or no single NodeOS
inline constexpr std::string_view downloading_prefix = "Downloading ";   // "Downloading V: 45%"
inline constexpr std::string_view verifying_prefix = "Verifying ";       // "Verifying V"
inline constexpr std::string_view cordoned_text = "Cordoned";
inline constexpr std::string_view draining_text = "Draining";
inline constexpr std::string_view installing_prefix = "Installing ";     // "Installing V"
inline constexpr std::string_view rebooting_prefix = "Rebooting into ";  // "Rebooting into V"
inline constexpr std::string_view checking_prefix = "Checking ";         // "Checking V"
inline constexpr std::string_view retrying_prefix = "Retrying ";         // "Retrying (attempt N of M): R"
inline constexpr std::string_view failed_prefix = "Failed: ";            // "Failed: R", after the last attempt
inline constexpr std::string_view released_prefix = "Released: ";        // "Released: R"

// The phase of an agent that gave up on its mark after its last attempt.
bool is_failed(std::string_view phase);
}  // namespace phase

// What the predicates read of a NodeInstance. Views: the object they come from must outlive them.
struct NodeStanding {
    std::string_view state;      // spec.status
    std::string_view version;    // spec.version: what the node runs
    std::string_view upversion;  // spec.upversion: what it was marked for
    std::string_view phase;      // status.phase, "" when the agent has written none
};

NodeStanding standing_of(const NodeInstance& node);

// Done with `target`: idle and running it.
bool is_done(const NodeStanding& node, std::string_view target);
// Held after its last attempt: still marked, so still in its slot, with a "Failed: " phase.
bool is_held(const NodeStanding& node);
// A failed node against `target`: held, or idle with upversion at the target but running another
// version (released, by hand or by an agent), which the operator passes over and never moves
// again. A "Failed: " phase left on an idle node is no failure by itself.
bool is_failed(const NodeStanding& node, std::string_view target);

// Every node done with `target`. A namespace without nodes has nothing left to do.
template <std::ranges::input_range Nodes>
    requires std::same_as<std::ranges::range_value_t<Nodes>, NodeInstance>
bool rollout_complete(const Nodes& nodes, std::string_view target) {
    for (const NodeInstance& node : nodes) {
        if (!is_done(standing_of(node), target)) return false;
    }
    return true;
}

}  // namespace crd
