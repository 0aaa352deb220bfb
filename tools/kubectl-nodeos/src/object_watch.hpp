// A copy of the NodeOS and NodeInstance objects in scope, kept current from the cluster: each
// kind is listed, then watched from the list's version, and every event is applied as it comes.
// A watch the server ends is reopened from the last version seen; a watch refused as too old
// (410, as an answer or as an ERROR event) or an event that does not read leads to a new list,
// whose unreadable objects are named as the list reader names them. This is what `status -w`,
// `nodes -w` and `wait` are built on: they follow watches, never poll.
//
// Both kinds are followed on one thread, which also runs the callers' reactions, so the copy is
// read and written unlocked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "cluster/client.hpp"
#include "collection_reader.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"

namespace kubectl_nodeos {

template <class T>
struct MirroredObjects {
    std::map<std::string, T> objects;          // by "namespace/name", so in name order per namespace
    std::vector<UnreadableObject> unreadable;  // found by the last list, less those read since
    bool listed = false;                       // a first list has been read
};

struct Mirror {
    MirroredObjects<crd::NodeOS> nodeoss;
    MirroredObjects<crd::NodeInstance> nodes;
    bool listed() const { return nodeoss.listed && nodes.listed; }
};

struct FollowOptions {
    // Once a kind has been listed, failures that may pass (the connection, a 5xx or 429 answer)
    // lead to a new list after a pause instead of ending the follow: for a command that waits long.
    bool ride_out_failures = false;
};

// Starts following both kinds in `namespace_name` (none: all namespaces) on `executor`.
// `changed` is called after every list and every event that changes the copy; `failed` once,
// with the error's text, when a failure ends the follow. They run until the executor stops.
void follow_objects(boost::asio::any_io_executor executor, cluster::ClusterClient client,
                    std::optional<std::string> namespace_name, std::shared_ptr<Mirror> mirror,
                    std::function<void()> changed, std::function<void(std::string)> failed,
                    FollowOptions options = {});

}  // namespace kubectl_nodeos
