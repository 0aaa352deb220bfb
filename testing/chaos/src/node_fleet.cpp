#include "node_fleet.hpp"

#include "chaos_objects.hpp"

#include <fmt/format.h>

namespace chaos {

namespace {

constexpr std::chrono::milliseconds pass_interval{100};
constexpr std::chrono::milliseconds restart_pause{300};

}  // namespace

NodeFleet::NodeFleet(testcluster::TestCluster& cluster, std::vector<std::unique_ptr<NodeHost>> hosts,
                     WorkloadController& workload, ImageShelf& images)
    : cluster_(cluster), workload_(workload), images_(images) {
    for (auto& host : hosts) kubelets_.push_back(Kubelet{std::move(host), 1, false, {}, {}});
}

NodeFleet::~NodeFleet() { stop(); }

std::string NodeFleet::boot_id(const Kubelet& kubelet) {
    return fmt::format("{}-boot-{}", kubelet.host->name(), kubelet.boots);
}

void NodeFleet::register_nodes() {
    for (const Kubelet& kubelet : kubelets_)
        cluster_.create("nodes", "", node_json(kubelet.host->name(), boot_id(kubelet)));
}

void NodeFleet::start() {
    for (Kubelet& kubelet : kubelets_) kubelet.host->start();
    thread_ = std::thread([this] { run(); });
}

void NodeFleet::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (Kubelet& kubelet : kubelets_) kubelet.host->kill();
}

void NodeFleet::kill_agent(std::uint32_t which, std::string_view kill_after) {
    std::lock_guard lock(kill_requests_guard_);
    kill_requests_.push_back(KillRequest{which, kill_after});
}

FleetCounts NodeFleet::counts() const { return FleetCounts{kills_.load(), restarts_.load(), reboots_.load()}; }

std::vector<InstallRecord> NodeFleet::installs() const {
    std::vector<InstallRecord> records;
    for (const Kubelet& kubelet : kubelets_) {
        auto installs = kubelet.host->installs();
        records.insert(records.end(), installs.begin(), installs.end());
    }
    return records;
}

std::string NodeFleet::agent_log_tail(const std::string& node, std::size_t lines) const {
    for (const Kubelet& kubelet : kubelets_)
        if (kubelet.host->name() == node) return kubelet.host->log_tail(lines);
    return {};
}

std::vector<std::string> NodeFleet::sanitizer_reports() const {
    std::vector<std::string> reports;
    for (const Kubelet& kubelet : kubelets_)
        if (std::string report = kubelet.host->sanitizer_report(); !report.empty())
            reports.push_back(fmt::format("the agent of {} left a sanitizer report:\n{}", kubelet.host->name(), report));
    return reports;
}

void NodeFleet::run() {
    while (!stopping_) {
        pass();
        std::this_thread::sleep_for(pass_interval);
    }
}

void NodeFleet::pass() {
    carry_out_kills();
    for (Kubelet& kubelet : kubelets_) look_after(kubelet);
    try {
        workload_.pass();
    } catch (const std::exception&) {
        // The server is restarting or a request broke: the next pass sees the cluster afresh.
    }
    images_.repair_when_due();
}

void NodeFleet::carry_out_kills() {
    std::vector<KillRequest> requests;
    {
        std::lock_guard lock(kill_requests_guard_);
        requests.swap(kill_requests_);
    }
    for (const KillRequest& request : requests) {
        Kubelet& kubelet = kubelets_[request.which % kubelets_.size()];
        if (!kubelet.host->kill()) continue;
        ++kills_;
        kubelet.next_kill_after = request.kill_after;
        kubelet.ended_at = Clock::now();
    }
}

bool NodeFleet::report_boot(Kubelet& kubelet) {
    try {
        const std::string path = testcluster::object_path("nodes", "", kubelet.host->name()) + "/status";
        const auto answer =
            cluster_.request("PATCH", path, node_boot_status(boot_id(kubelet)), "application/merge-patch+json");
        kubelet.boot_to_report = answer.status != 200;
    } catch (const std::exception&) {
        // The server is restarting or the answer was lost: report the boot again at the next pass.
    }
    return !kubelet.boot_to_report;
}

void NodeFleet::look_after(Kubelet& kubelet) {
    const auto now = Clock::now();
    if (kubelet.host->take_reboot()) {
        // A reboot ends everything on the node, the agent too if the hook did not get to it.
        kubelet.host->kill();
        ++kubelet.boots;
        kubelet.boot_to_report = true;
        kubelet.ended_at = now;
        ++reboots_;
    }
    if (kubelet.boot_to_report && !report_boot(kubelet)) return;  // the agent starts after the kubelet
    if (kubelet.host->running()) return;
    if (!kubelet.ended_at) kubelet.ended_at = now;
    if (now - *kubelet.ended_at < restart_pause) return;
    kubelet.host->start(kubelet.next_kill_after);
    kubelet.next_kill_after = {};
    kubelet.ended_at.reset();
    ++restarts_;
}

}  // namespace chaos
