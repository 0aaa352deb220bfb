// The agent's requests about its own NodeInstance, and nothing else: read it (a list with the
// field selector metadata.name=NAME, so that the agent needs no right to get other objects),
// create it, merge-patch its spec guarded by the resourceVersion it read, merge-patch status.phase
// through the status subresource, and watch it from a resourceVersion.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "cluster/client.hpp"
#include "cluster/resource_handle.hpp"
#include "crd/nodeinstance.hpp"

namespace agent {

struct OwnObject {
    std::optional<crd::NodeInstance> object;  // none: it does not exist
    std::string resource_version;              // of the list, to watch from
};

class InstanceApi {
public:
    InstanceApi(cluster::ClusterClient client, std::string namespace_name, std::string node);

    const std::string& node() const { return node_; }

    boost::asio::awaitable<std::expected<OwnObject, cluster::ClusterError>> read() const;
    // Idle at `version`: hostname the node, upversion = version, upcount 0.
    boost::asio::awaitable<std::expected<crd::NodeInstance, cluster::ClusterError>> create(std::string version) const;
    // {"metadata":{"resourceVersion":...},"spec":{...}}: a 409 when the object moved on since.
    boost::asio::awaitable<std::expected<crd::NodeInstance, cluster::ClusterError>> patch_spec(
        std::string resource_version, boost::json::object spec) const;
    boost::asio::awaitable<std::expected<crd::NodeInstance, cluster::ClusterError>> patch_phase(std::string phase) const;
    boost::asio::awaitable<std::expected<cluster::WatchStream<crd::NodeInstance>, cluster::ClusterError>> watch(
        std::string resource_version) const;

private:
    cluster::ClusterClient client_;
    cluster::ResourceHandle<crd::NodeInstance> handle_;
    std::string node_;
};

// Whether a failure is the server's 409 Conflict (or AlreadyExists).
bool is_conflict(const cluster::ClusterError& error);
// Whether a failure is 410 Gone: the resourceVersion is too old to watch from.
bool is_gone(const cluster::ClusterError& error);

}  // namespace agent
