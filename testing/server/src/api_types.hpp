// Plain request and answer records passed between the HTTPS layer and the request handlers of the
// test API server, plus the identity of the two resources it serves. Nothing here knows HTTP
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

enum class Resource { NodeOS, NodeInstance };

struct ResourceInfo {
    Resource resource;
    std::string_view plural;
    std::string_view kind;
    std::string_view list_kind;
    std::string_view short_name;
    std::string_view singular;
};

inline constexpr std::string_view api_group = "upgrade.nodeos.dev";
inline constexpr std::string_view api_version = "upgrade.nodeos.dev/v1";

const ResourceInfo& resource_info(Resource resource);
std::optional<Resource> resource_from_plural(std::string_view plural);
std::optional<Resource> resource_from_kind(std::string_view kind);
inline constexpr Resource all_resources[] = {Resource::NodeOS, Resource::NodeInstance};

}  // namespace testcluster
