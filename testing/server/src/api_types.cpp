/*
 * Holds the fixed table of served resources with the lookups over it, and reads query parameters
 * of a request. Going from a Resource to its row is a direct index, while the lookups by plural or
 * kind scan the table and give nullopt when nothing matches.
 */
#include "api_types.hpp"

#include <fmt/format.h>

namespace testcluster {

namespace {
// Indexed by the value of Resource.
constexpr ResourceInfo infos[] = {
    {Resource::NodeOS, "nodeoss", "NodeOS", "NodeOSList", "nos", "nodeos", api_group, api_version, true, true},
    {Resource::NodeInstance, "nodeinstances", "NodeInstance", "NodeInstanceList", "ni", "nodeinstance", api_group,
     api_version, true, true},
    {Resource::Node, "nodes", "Node", "NodeList", "no", "node", "", "v1", false, false},
    {Resource::Pod, "pods", "Pod", "PodList", "po", "pod", "", "v1", true, false},
    {Resource::PodDisruptionBudget, "poddisruptionbudgets", "PodDisruptionBudget", "PodDisruptionBudgetList", "pdb",
     "poddisruptionbudget", "policy", "policy/v1", true, false},
    {Resource::DaemonSet, "daemonsets", "DaemonSet", "DaemonSetList", "ds", "daemonset", "apps", "apps/v1", true, false},
};
}  // namespace

// The index is unchecked, so the rows must stay in the order of the enum, and a new Resource needs
// its row at the same position.
const ResourceInfo& resource_info(Resource resource) { return infos[static_cast<std::size_t>(resource)]; }

std::optional<Resource> resource_from_plural(std::string_view plural) {
    for (const auto& info : infos)
        if (info.plural == plural) return info.resource;
    return std::nullopt;
}

// Both parts must match exactly: "v1" with "pods" finds Pod, "apps/v1" with "pods" finds nothing.
std::optional<Resource> resource_from_plural(std::string_view group_version, std::string_view plural) {
    for (const auto& info : infos)
        if (info.plural == plural && info.group_version == group_version) return info.resource;
    return std::nullopt;
}

// Compares the singular kind only, so "PodList" gives nullopt.
std::optional<Resource> resource_from_kind(std::string_view kind) {
    for (const auto& info : infos)
        if (info.kind == kind) return info.resource;
    return std::nullopt;
}

std::string group_resource(Resource resource) {
    const ResourceInfo& info = resource_info(resource);
    if (info.group.empty()) return std::string(info.plural);
    return fmt::format("{}.{}", info.plural, info.group);
}

// The first occurrence of a repeated key wins. A key present without a value gives an empty
// string, not nullopt.
std::optional<std::string> ApiRequest::query_value(std::string_view key) const {
    for (const auto& [name, value] : query)
        if (name == key) return value;
    return std::nullopt;
}

// Also accepts "1"; other spellings such as "True", and an empty value, count as false.
bool ApiRequest::query_flag(std::string_view key) const {
    auto value = query_value(key);
    return value && (*value == "true" || *value == "1");
}

}  // namespace testcluster
