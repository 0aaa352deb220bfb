// The operator's version as installed in a cluster: the tag of the image its Deployment runs.
// Reading it needs only `get` on that one Deployment; when the user may not read it, when it is
// not there, or when its image carries no version in its tag (as "latest"), the version is
// unknown, which is an answer and not an error. Other failures (the cluster cannot be reached)
// are errors, as for every other command.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"
#include "cluster/cluster_error.hpp"

namespace kubectl_nodeos {

// The names of the shipped manifests (deploy/manager/deployment.yaml).
inline constexpr std::string_view operator_namespace = "nodeos-system";
inline constexpr std::string_view operator_deployment = "nodeos-operator";
inline constexpr std::string_view operator_container = "operator";

// The version an image reference's tag names: "registry.example.com:5000/nodeos-operator:0.1.0"
// gives "0.1.0" ("v0.1.0" too, without the "v"). None for a reference without a tag, a digest
// alone, or a tag that is not a version ("latest", "main").
std::optional<std::string> version_of_image(std::string_view image);

// The version of the operator container's image in a Deployment given as JSON: the container
// named "operator", else the only container. None when the text names none.
std::optional<std::string> version_of_deployment(std::string_view deployment_json);

// Whether `name` can be a namespace (a DNS label), so that it is safe in a request path.
bool is_namespace_name(std::string_view name);

// Reads the operator's Deployment in `namespace_name`; none when its version is unknown.
boost::asio::awaitable<std::expected<std::optional<std::string>, cluster::ClusterError>> read_operator_version(
    cluster::ClusterClient client, std::string namespace_name);

}  // namespace kubectl_nodeos
