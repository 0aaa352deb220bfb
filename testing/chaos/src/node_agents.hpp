// The node agents of a chaos run, simulated on a thread of the harness: what acts on a marked
// node. Every poll they list the nodes of all namespaces and set each node that has been in work
// ("updating" or "rollback") for the work time back to "idle" at its `upversion`, as a real agent
// does once it has installed that version. They write with PUT carrying the resourceVersion they
// read, so they never overwrite a change they have not seen (a conflict is tried again at the next
// poll). Their requests (cluster-wide list, PUT) are ones the operator never sends, so fault
// rules aimed at the operator's requests leave them alone; across a server restart they simply
// fail and try again.
#pragma once

#include "testcluster/test_cluster.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <thread>

namespace chaos {

class NodeAgents {
public:
    NodeAgents(testcluster::TestCluster& cluster, std::chrono::milliseconds work_time,
               std::chrono::milliseconds poll_interval);
    ~NodeAgents();  // stops the thread
    NodeAgents(const NodeAgents&) = delete;
    NodeAgents& operator=(const NodeAgents&) = delete;

    std::size_t finished() const { return finished_.load(); }

private:
    void run();
    void poll();

    testcluster::TestCluster& cluster_;
    std::chrono::milliseconds work_time_;
    std::chrono::milliseconds poll_interval_;
    std::map<std::string, std::chrono::steady_clock::time_point> working_since_;  // "ns/name@upversion"
    std::atomic<std::size_t> finished_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace chaos
