// The cluster around the demo's node agents, played where the test API server has no kubelet and
// no controllers: the Nodes with their pods and budget (workload_objects.hpp), and a Node's boot
// as its kubelet reports it (Ready with a new boot ID), which is what an agent waits for after
// its reboot hook.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"
#include "workload_objects.hpp"

namespace demo {

// Creates the Nodes (booted), the pods (running and Ready) and the budget. 0 when all were made
// (one line on standard output), 1 at the first refusal (on standard error).
boost::asio::awaitable<int> seed_workloads(cluster::ClusterClient client, WorkloadSetup setup);

// Writes the Node's status as after a boot: Ready, with a boot ID it has not had before. 0 when
// written, 1 otherwise (on standard error).
boost::asio::awaitable<int> boot_node(cluster::ClusterClient client, std::string node);

}  // namespace demo
