// The rest of the cluster around the node agents, on one thread of the harness that makes a pass
// every 100 ms: for each node a kubelet that starts the node's agent again when it has ended
// (after a pause, as a kubelet's restart back-off) and that, after a reboot, first reports the new
// boot ID and Ready through the Node's status subresource, as a booted kubelet does; then a pass
// of the workload controller and the image shelf's repairs. Kills asked for by the fault loop wait
// in a queue and are carried out by that thread, the only one that touches the agent processes.
#pragma once

#include "image_shelf.hpp"
#include "install_judge.hpp"
#include "node_host.hpp"
#include "workload_controller.hpp"

#include "testcluster/test_cluster.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace chaos {

struct FleetCounts {
    std::size_t kills = 0;     // agents the fault loop ended with SIGKILL
    std::size_t restarts = 0;  // agents started again after they ended (a kill, a reboot, a crash)
    std::size_t reboots = 0;   // reboots the hooks recorded
};

class NodeFleet {
public:
    NodeFleet(testcluster::TestCluster& cluster, std::vector<std::unique_ptr<NodeHost>> hosts,
              WorkloadController& workload, ImageShelf& images);
    ~NodeFleet();  // stop()
    NodeFleet(const NodeFleet&) = delete;
    NodeFleet& operator=(const NodeFleet&) = delete;

    // Creates each node's Node object, Ready with its first boot ID; throws on failure (before
    // any fault).
    void register_nodes();
    // Starts the agents and the thread.
    void start();
    // Joins the thread and kills the agents.
    void stop();

    // From any thread: end agent `which` (modulo the number of nodes) with SIGKILL; its next run
    // ends itself once more after recording `kill_after`, when set.
    void kill_agent(std::uint32_t which, std::string_view kill_after);

    FleetCounts counts() const;
    // What the installers logged and the end of an agent's log: files, readable from any thread.
    std::vector<InstallRecord> installs() const;
    std::string agent_log_tail(const std::string& node, std::size_t lines) const;
    // "node: report" for each agent whose log holds a sanitizer report.
    std::vector<std::string> sanitizer_reports() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Kubelet {
        std::unique_ptr<NodeHost> host;
        int boots = 1;
        bool boot_to_report = false;
        std::optional<Clock::time_point> ended_at;
        std::string_view next_kill_after;
    };
    struct KillRequest {
        std::uint32_t which;
        std::string_view kill_after;
    };

    void run();
    void pass();
    void carry_out_kills();
    void look_after(Kubelet& kubelet);
    bool report_boot(Kubelet& kubelet);  // true once the Node shows the new boot
    static std::string boot_id(const Kubelet& kubelet);

    testcluster::TestCluster& cluster_;
    std::vector<Kubelet> kubelets_;
    WorkloadController& workload_;
    ImageShelf& images_;
    std::mutex kill_requests_guard_;
    std::vector<KillRequest> kill_requests_;
    std::atomic<std::size_t> kills_{0};
    std::atomic<std::size_t> restarts_{0};
    std::atomic<std::size_t> reboots_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace chaos
