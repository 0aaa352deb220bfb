// `kubectl nodeos wait NAME`: follows the NodeOS and the NodeInstance objects of its namespace
// through watches (object_watch) until its rollout ends, judging it at every change
// (rollout_verdict), and gives the end as the exit status, in the manner of `kubectl rollout
// status`: 0 complete, 4 a node failed, 3 blocked, 5 timed out, 1 an error (the NodeOS not
// found among them). While it waits it prints one line per change of the figures, or a bar
// redrawn in place on a terminal; with -o json only the final figures. What ends the wait goes to
// standard error as "error: ..." lines, one per failed node or problem.
//
// Once a kind has been listed, failures that may pass (the connection, the server's 5xx, 429)
// are ridden out until the deadline; the first list must succeed.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>

#include "cluster/client.hpp"
#include "style.hpp"

namespace kubectl_nodeos {

struct WaitRequest {
    std::string namespace_name;
    std::string name;
    std::chrono::milliseconds timeout{0};  // 0: judge the first lists, and end
    bool json = false;
    bool live_bar = false;                 // standard output is a terminal
    Style style{false};
};

// Runs `io` until the rollout ends, the deadline passes or an error stops it; the exit status.
int run_wait(boost::asio::io_context& io, cluster::ClusterClient client, WaitRequest request);

}  // namespace kubectl_nodeos
