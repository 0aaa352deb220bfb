/*
 * Parses two JSON list answers and counts Nodes, cordoned Nodes and pods not being deleted.
 * items_of rejects a malformed list with an error text, while member treats a missing field inside
 * one item as absent, so an odd item does not fail the whole count. The node list is checked
 * first, and the first bad list ends the call.
 */
#include "cluster_facts.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace demo {
namespace {

namespace json = boost::json;

std::expected<json::array, std::string> items_of(std::string_view list, std::string_view kind) {
    boost::system::error_code error;
    json::value value = json::parse(list, error);
    if (error) return std::unexpected(fmt::format("the {} list is not JSON: {}", kind, error.message()));
    const json::object* object = value.if_object();
    const json::value* items = object ? object->if_contains("items") : nullptr;
    // A null items counts as an empty list, since API servers written in Go can encode an empty
    // slice that way; a missing items is an error.
    if (items == nullptr || !(items->is_array() || items->is_null())) {
        return std::unexpected(fmt::format("the {} list has no items", kind));
    }
    return items->is_array() ? items->as_array() : json::array{};
}

// Looks up value[outer][inner]; null when either level is missing or not an object, so callers
// test one pointer.
const json::value* member(const json::value& value, std::string_view outer, std::string_view inner) {
    const json::object* object = value.if_object();
    const json::value* first = object ? object->if_contains(outer) : nullptr;
    const json::object* first_object = first ? first->if_object() : nullptr;
    return first_object ? first_object->if_contains(inner) : nullptr;
}

}  // namespace

std::expected<ClusterFacts, std::string> read_cluster_facts(std::string_view node_list, std::string_view pod_list) {
    auto nodes = items_of(node_list, "node");
    if (!nodes) return std::unexpected(nodes.error());
    auto pods = items_of(pod_list, "pod");
    if (!pods) return std::unexpected(pods.error());
    ClusterFacts facts;
    for (const json::value& node : *nodes) {
        ++facts.nodes;
        const json::value* unschedulable = member(node, "spec", "unschedulable");
        if (unschedulable && unschedulable->is_bool() && unschedulable->as_bool()) ++facts.cordoned;
    }
    for (const json::value& pod : *pods) {
        const json::value* deleting = member(pod, "metadata", "deletionTimestamp");
        if (deleting == nullptr || deleting->is_null()) ++facts.pods;
    }
    return facts;
}

}  // namespace demo
