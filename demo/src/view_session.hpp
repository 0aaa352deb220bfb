// The progress view against a live API server: lists the namespace's NodeInstance objects (and the
// cluster's Nodes and pods) every poll interval, prints a progress line whenever it changes, and
// ends when the rollout is complete or the timeout has passed.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"

namespace demo {

struct ViewOptions {
    std::string namespace_name = "demo";
    std::chrono::milliseconds poll_interval{1000};
    std::chrono::seconds timeout{100};
    int progress_fd = 1;
};

// 0 once every node is idle at the target version of the namespace's update or rollback NodeOS
// (after printing "rollout complete: N/N nodes at V"), 1 when the timeout passes first.
boost::asio::awaitable<int> show_progress(cluster::ClusterClient client, ViewOptions options);

}  // namespace demo
