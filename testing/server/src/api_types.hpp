// Plain request and answer records passed between the HTTPS layer and the request handlers of the
// test API server, plus the identity of the resources it serves: the two custom resources of the
// project (group upgrade.nodeos.dev) and the built-in kinds a node agent's drain touches (core v1
// nodes and pods, policy/v1 poddisruptionbudgets, apps/v1 daemonsets). Nothing here knows HTTP
// framing or TLS; the handlers stay testable without a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testcluster {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ApiRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded path without the query
    std::vector<std::pair<std::string, std::string>> query;  // form-decoded, in order
    std::string content_type;
    std::string body;
    HeaderPairs headers;

    std::optional<std::string> query_value(std::string_view key) const;
    bool query_flag(std::string_view key) const;  // present and "true"
};

struct ApiResponse {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    HeaderPairs headers;
};

enum class Resource { NodeOS, NodeInstance, Node, Pod, PodDisruptionBudget, DaemonSet };

struct ResourceInfo {
    Resource resource;
    std::string_view plural;
    std::string_view kind;
    std::string_view list_kind;
    std::string_view short_name;
    std::string_view singular;
    std::string_view group;          // "" for the core group
    std::string_view group_version;  // the apiVersion of its objects: "v1", "policy/v1", ...
    bool namespaced;
    // Served from a CustomResourceDefinition: schema pruning and validation, list items with
    // apiVersion and kind, "continue" always in a list's metadata. Built-in kinds are typed: list
    // items carry no apiVersion/kind and an empty "continue" is left out.
    bool custom;
};

inline constexpr std::string_view api_group = "upgrade.nodeos.dev";
inline constexpr std::string_view api_version = "upgrade.nodeos.dev/v1";

const ResourceInfo& resource_info(Resource resource);
std::optional<Resource> resource_from_plural(std::string_view plural);
// The resource of a plural within one group version ("v1", "policy/v1", ...).
std::optional<Resource> resource_from_plural(std::string_view group_version, std::string_view plural);
std::optional<Resource> resource_from_kind(std::string_view kind);

// The custom resources, served from CustomResourceDefinitions (indexed as the definitions are).
inline constexpr Resource all_resources[] = {Resource::NodeOS, Resource::NodeInstance};
// Every resource the server stores, custom and built-in.
inline constexpr Resource stored_resources[] = {Resource::NodeOS, Resource::NodeInstance, Resource::Node,
                                                Resource::Pod, Resource::PodDisruptionBudget, Resource::DaemonSet};

// "plural" for the core group, else "plural.group", as the server names a resource in messages.
std::string group_resource(Resource resource);

}  // namespace testcluster
