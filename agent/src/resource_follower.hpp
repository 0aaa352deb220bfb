// Keeping up with a set of objects the way Kubernetes clients do: list, then watch from the list's
// resourceVersion, go on watching from the last version seen when a watch ends, and list again
// when the server says that version is gone (410) or when the watch lost an event it could not
// read (longer than the client's bound, or no event at all). Failures are retried after a pause
// that doubles up to 30 seconds and starts again at one second once a list or watch works.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cluster/cluster_error.hpp"
#include "cluster/resource_handle.hpp"
#include "crd/resource_event.hpp"

namespace agent {

template <class T>
struct Listing {
    std::vector<T> items;
    std::string resource_version;
};

template <class T>
struct FollowParts {
    std::string what;  // names the objects in log lines
    std::function<boost::asio::awaitable<std::expected<Listing<T>, cluster::ClusterError>>()> list;
    std::function<boost::asio::awaitable<std::expected<cluster::WatchStream<T>, cluster::ClusterError>>(std::string)>
        watch;
    std::function<void(std::vector<T>)> replace_all;  // after each list
    std::function<void(crd::ResourceEvent<T>)> apply;  // each Added, Modified or Deleted event
    // A bookmark changes no object; this hears of it all the same, so that a resting agent can
    // settle again after the watch's traffic (and hand back what that brought into memory).
    std::function<void()> bookmark;
};

// Runs for as long as the process does.
template <class T>
boost::asio::awaitable<void> follow(FollowParts<T> parts);

}  // namespace agent
