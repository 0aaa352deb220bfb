#include "node_outcome.hpp"

#include "history_json.hpp"

#include <algorithm>

#include "crd/node_contract.hpp"

namespace chaos {

NodeReport node_report(const boost::json::value& object) {
    return NodeReport{text_at(object, {"spec", "status"}), text_at(object, {"spec", "version"}),
                      text_at(object, {"spec", "upversion"}), integer_at(object, {"spec", "upcount"}).value_or(0),
                      text_at(object, {"status", "phase"})};
}

crd::NodeStanding NodeReport::standing() const { return crd::NodeStanding{status, version, upversion, phase}; }

bool in_work(std::string_view status) { return crd::is_marked(status); }

NodeOutcome outcome_of(const NodeReport& node, std::string_view target, int max_attempts) {
    const crd::NodeStanding standing = node.standing();
    if (crd::is_done(standing, target)) return NodeOutcome::Done;
    if (crd::is_held(standing) && node.upversion == target && node.upcount >= max_attempts) return NodeOutcome::Held;
    return NodeOutcome::Pending;
}

bool rollout_at_rest(const std::vector<NodeReport>& nodes, std::string_view target, std::int64_t concurrent,
                     int max_attempts) {
    std::int64_t held = 0;
    bool all_settled = true;
    bool other_in_work = false;
    for (const NodeReport& node : nodes) {
        const NodeOutcome outcome = outcome_of(node, target, max_attempts);
        if (outcome == NodeOutcome::Held) ++held;
        if (outcome == NodeOutcome::Pending) all_settled = false;
        if (outcome == NodeOutcome::Pending && in_work(node.status)) other_in_work = true;
    }
    return all_settled || (held >= concurrent && !other_in_work);
}

}  // namespace chaos
