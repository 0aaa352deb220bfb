/*
 * Translates between Node JSON and the few facts the drain decides on, in both directions.
 * read_node_state picks the facts out of an answer, node_patch writes both the cordon and its
 * undoing, and the reboot functions compare a reading with the earlier boot ID and word what it
 * lacked. Nothing here waits or sends.
 */
#include "node_state.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "duration_text.hpp"
#include "json_view.hpp"

namespace drain::detail {

namespace json = boost::json;

namespace {

bool ready_condition_true(const json::value& node) {
    const auto* conditions = value_at(node, {"status", "conditions"});
    if (conditions == nullptr || !conditions->is_array()) return false;
    for (const auto& condition : conditions->get_array()) {
        // The first condition of type Ready settles it. Any status but "True" counts as not ready,
        // "Unknown" included.
        if (text_at(condition, {"type"}) == "Ready") return text_at(condition, {"status"}) == "True";
    }
    return false;
}

// A null argument removes its field and any other value sets it. With resourceVersion in the body,
// the server answers 409 if the Node has changed since it was read. Annotations not named here are
// left alone, as a merge patch touches only the keys it contains.
std::string node_patch(std::string_view resource_version, json::value annotation, json::value unschedulable) {
    json::object annotations;
    annotations[cordoned_by_annotation] = std::move(annotation);
    json::object patch{
        {"metadata", {{"resourceVersion", resource_version}, {"annotations", std::move(annotations)}}},
        {"spec", {{"unschedulable", std::move(unschedulable)}}},
    };
    return json::serialize(patch);
}

}  // namespace

// Fails only for text that is not JSON or not an object. Missing fields are no error and leave
// empty text or false, as for a node that was never cordoned.
std::expected<NodeState, std::string> read_node_state(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected(std::string("the Node answer is not a JSON object"));
    const auto& node = *parsed;
    NodeState state;
    state.resource_version = text_at(node, {"metadata", "resourceVersion"});
    state.facts.unschedulable = true_at(node, {"spec", "unschedulable"});
    // The value is compared as well as the key, so the same annotation with another value does not
    // count as our cordon.
    state.facts.cordoned_by_agent =
        text_at(node, {"metadata", "annotations", cordoned_by_annotation}) == cordoned_by_value;
    state.facts.boot_id = text_at(node, {"status", "nodeInfo", "bootID"});
    state.facts.ready = ready_condition_true(node);
    return state;
}

std::string cordon_patch(std::string_view resource_version) {
    return node_patch(resource_version, json::string(cordoned_by_value), true);
}

std::string uncordon_patch(std::string_view resource_version) {
    return node_patch(resource_version, nullptr, nullptr);
}

RebootProgress reboot_progress(const NodeFacts& node, std::string_view previous_boot_id) {
    return RebootProgress{
        .new_boot = !node.boot_id.empty() && node.boot_id != previous_boot_id,
        .ready = node.ready,
    };
}

std::string reboot_timeout_message(std::chrono::milliseconds timeout, const std::optional<RebootProgress>& last,
                                   std::string_view last_read_failure) {
    std::string lacking;
    if (!last) {
        lacking = fmt::format("the Node could not be read: {}", last_read_failure);
    } else if (!last->new_boot && !last->ready) {
        lacking = "boot ID unchanged, not Ready";
    } else if (!last->new_boot) {
        lacking = "boot ID unchanged";
    } else {
        // Reached with a new boot seen; the waiting loop has already returned if the node was
        // Ready too.
        lacking = "not Ready";
    }
    return fmt::format("node did not come back Ready with a new boot ID within {} ({})", duration_text(timeout),
                       lacking);
}

}  // namespace drain::detail
