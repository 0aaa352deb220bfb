// The constant identity of a custom resource in the Kubernetes API, and its collection paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crd {

// The operator's API group; both resources live in it at version v1.
inline constexpr std::string_view api_group = "upgrade.nodeos.dev";
inline constexpr std::string_view api_version = "upgrade.nodeos.dev/v1";

enum class Scope { Namespaced, Cluster };

struct ResourceIdentity {
    std::string_view kind;
    std::string_view group;
    std::string_view version;
    std::string_view api_version;
    std::string_view plural;
    Scope scope;
};

// "/apis/<apiVersion>/<plural>" for all namespaces, or
// "/apis/<apiVersion>/namespaces/<namespace>/<plural>" for one; the namespace goes in unchanged.
std::string collection_path(const ResourceIdentity& identity,
                            std::optional<std::string_view> namespace_name);

}  // namespace crd
