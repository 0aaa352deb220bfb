/*
 * Finds out which operator version a cluster runs by fetching the operator's Deployment and
 * reading the tag of its container image. The JSON text is parsed, walked down to the container
 * list, and the chosen image reference is cut to its tag and checked for the shape of a version.
 * Each step that finds nothing yields an empty result, so an odd or edited Deployment ends as an
 * unknown version. Only a failed request can become an error.
 */
#include "operator_version.hpp"

#include <algorithm>
#include <regex>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "collection_reader.hpp"

namespace kubectl_nodeos {
namespace {

// x.y.z with an optional pre-release part; image tags cannot carry "+build".
bool is_version(std::string_view tag) {
    // The whole tag must match: "0.1.0" and "0.1.0-rc.1" pass, "0.1" and "latest" do not.
    static const std::regex version{R"(\d+\.\d+\.\d+([-.][0-9A-Za-z.-]+)?)"};
    return std::regex_match(tag.begin(), tag.end(), version);
}

// Null goes in and comes out, so lookups can be nested and a missing step anywhere along the path
// gives null at the end.
const boost::json::value* member(const boost::json::value* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) return nullptr;
    return value->get_object().if_contains(key);
}

// The view points into the JSON value, so it must not outlive the parsed document. Missing or
// non-string values give an empty view.
std::string_view text_of(const boost::json::value* value) {
    return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

// The operator's container: named as in the shipped Deployment, else the only one there is
// (a renamed container in an edited manifest).
const boost::json::value* operator_container_of(const boost::json::array& containers) {
    auto named = std::find_if(containers.begin(), containers.end(), [](const boost::json::value& container) {
        return text_of(member(&container, "name")) == operator_container;
    });
    if (named != containers.end()) return &*named;
    // Among several containers with none of the expected name there is no way to choose, so none
    // is taken.
    return containers.size() == 1 ? &containers.front() : nullptr;
}

}  // namespace

std::optional<std::string> version_of_image(std::string_view image) {
    // The digest goes first because it has a colon of its own: "app:0.1.0@sha256:ab" becomes
    // "app:0.1.0". Without an "@" the whole text is kept.
    image = image.substr(0, image.find('@'));
    const std::size_t colon = image.rfind(':');
    // In "registry.example.com:5000/nodeos-operator" the last colon is at 20 and the last slash at
    // 25, so there is no tag.
    const std::size_t slash = image.rfind('/');
    // A colon before the last slash belongs to a registry's port, not to a tag.
    if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) return std::nullopt;
    std::string_view tag = image.substr(colon + 1);
    if (tag.starts_with('v')) tag.remove_prefix(1);
    if (!is_version(tag)) return std::nullopt;
    return std::string(tag);
}

std::optional<std::string> version_of_deployment(std::string_view deployment_json) {
    boost::system::error_code failure;
    const boost::json::value deployment = boost::json::parse(deployment_json, failure);
    if (failure) return std::nullopt;
    const auto* containers = member(member(member(member(&deployment, "spec"), "template"), "spec"), "containers");
    if (containers == nullptr || !containers->is_array()) return std::nullopt;
    const auto* container = operator_container_of(containers->get_array());
    if (container == nullptr) return std::nullopt;
    return version_of_image(text_of(member(container, "image")));
}

bool is_namespace_name(std::string_view name) {
    // One character, or up to 1 + 61 + 1 = 63, with no hyphen at either end. An empty name does
    // not match.
    static const std::regex label{"[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?"};
    return std::regex_match(name.begin(), name.end(), label);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, cluster::ClusterError>> read_operator_version(
    cluster::ClusterClient client, std::string namespace_name) {
    // The namespace goes into the path as it stands, so callers need to have checked it with
    // is_namespace_name.
    const std::string path =
        fmt::format("/apis/apps/v1/namespaces/{}/deployments/{}", namespace_name, operator_deployment);
    auto deployment = co_await get_text(std::move(client), path);
    if (deployment) co_return version_of_deployment(*deployment);
    const crd::ErrorStatus* status = deployment.error().status();
    // Forbidden and not found both mean that the version is unknown, while other errors go back to
    // the caller unchanged.
    if (status != nullptr && (status->code == 403 || status->code == 404)) co_return std::nullopt;
    co_return std::unexpected(std::move(deployment.error()));
}

}  // namespace kubectl_nodeos
