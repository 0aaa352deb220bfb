#include "api_types.hpp"

namespace testcluster {

namespace {
constexpr ResourceInfo infos[] = {
    {Resource::NodeOS, "nodeoss", "NodeOS", "NodeOSList", "nos", "nodeos"},
    {Resource::NodeInstance, "nodeinstances", "NodeInstance", "NodeInstanceList", "ni", "nodeinstance"},
};
}  // namespace

const ResourceInfo& resource_info(Resource resource) { return infos[resource == Resource::NodeOS ? 0 : 1]; }

std::optional<Resource> resource_from_plural(std::string_view plural) {
    for (const auto& info : infos)
        if (info.plural == plural) return info.resource;
    return std::nullopt;
}

std::optional<Resource> resource_from_kind(std::string_view kind) {
    for (const auto& info : infos)
        if (info.kind == kind) return info.resource;
    return std::nullopt;
}

std::optional<std::string> ApiRequest::query_value(std::string_view key) const {
    for (const auto& [name, value] : query)
        if (name == key) return value;
    return std::nullopt;
}

bool ApiRequest::query_flag(std::string_view key) const {
    auto value = query_value(key);
    return value && (*value == "true" || *value == "1");
}

}  // namespace testcluster
