// The two jobs of the demo program against a live API server: seeding the demo namespace, and
// playing the node agents while showing the rollout's progress until it is complete.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"
#include "demo_objects.hpp"

namespace demo {

struct AgentOptions {
    std::string namespace_name = "demo";
    std::chrono::milliseconds work_time{3000};      // how long a node stays in work
    std::chrono::milliseconds poll_interval{1000};  // how often the namespace is listed
    std::chrono::seconds timeout{100};              // give up when the rollout is not done by then
    int progress_fd = 1;                            // where the progress view goes
    int notice_fd = 1;                              // where the agents' own lines go
};

// Creates the nodes and the NodeOS of `setup`. Returns the process exit status: 0 when every
// object was created, 1 at the first refusal (reported on standard error).
boost::asio::awaitable<int> seed_demo(cluster::ClusterClient client, DemoSetup setup);

// Lists the namespace every poll interval, finishes the work of nodes that have been in it for
// the work time, and shows the progress whenever it changes. Returns 0 once every node is idle
// at the target version of the namespace's NodeOS, 1 when the timeout passes first.
boost::asio::awaitable<int> run_agents(cluster::ClusterClient client, AgentOptions options);

}  // namespace demo
