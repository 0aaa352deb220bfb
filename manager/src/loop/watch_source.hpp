// The two calls the watch makes on the API server, as an interface: the real one goes through
// the NodeOS ResourceHandle of all namespaces, tests answer with plain values.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "crd/nodeos.hpp"
#include "crd/resource_event.hpp"
#include "crd/resource_list.hpp"
#include "watch_failure.hpp"

namespace controller_loop {

using NodeOSList = crd::ResourceList<crd::NodeOS>;
using NodeOSEvent = crd::ResourceEvent<crd::NodeOS>;
using StreamItem = std::expected<NodeOSEvent, ClusterFailure>;

// One watch answer: its events and failure items, then its end.
class EventStream {
public:
    virtual ~EventStream() = default;
    // The next item, or none when the stream has ended.
    virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;
};

class NodeOSSource {
public:
    virtual ~NodeOSSource() = default;
    // One page of at most 500 objects, continuing a list when a token is given.
    virtual boost::asio::awaitable<std::expected<NodeOSList, ClusterFailure>> list_page(
        std::optional<std::string> continue_token) = 0;
    // A watch from the resume point, with bookmarks; succeeds when any answer arrives.
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<EventStream>, ClusterFailure>> watch(
        std::string resource_version) = 0;
};

}  // namespace controller_loop
