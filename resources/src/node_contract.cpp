/*
 * Judges how a node stands towards a target version, using the state, version and upversion of its
 * spec and the phase of its status. standing_of gathers these four values, and is_done, is_held
 * and is_failed decide from them alone.
 */
#include "crd/node_contract.hpp"

namespace crd {

std::string_view state_word_for(std::string_view opstype) {
    if (opstype == "update") return state_updating;
    if (opstype == "rollback") return state_rollback;
    return {};
}

bool is_marked(std::string_view state) { return state == state_updating || state == state_rollback; }

bool phase::is_failed(std::string_view phase) { return phase.starts_with(failed_prefix); }

// A missing status or a missing phase is taken as an empty phase.
NodeStanding standing_of(const NodeInstance& node) {
    const std::string_view phase = node.status && node.status->phase ? std::string_view(*node.status->phase)
                                                                     : std::string_view();
    return NodeStanding{node.spec.status, node.spec.version, node.spec.upversion, phase};
}

bool is_done(const NodeStanding& node, std::string_view target) {
    return node.state == state_idle && node.version == target;
}

bool is_held(const NodeStanding& node) { return is_marked(node.state) && phase::is_failed(node.phase); }

// A node that is not idle has failed only if it is held. An idle one has failed when upversion is
// the target but version is not: with target "v2", upversion "v2" and version "v1" give true,
// while version "v2" gives false.
bool is_failed(const NodeStanding& node, std::string_view target) {
    if (node.state != state_idle) return is_held(node);
    return node.upversion == target && node.version != target;
}

}  // namespace crd
