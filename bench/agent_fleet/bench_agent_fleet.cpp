// A fleet of idle node agents, measured from outside as a user would: N real nodeos-agent
// processes (one per node, each with its own state folder and version file) against the test API
// server in a process of its own. Once every agent has registered, the server's request log over
// a quiet window shows what the idle fleet costs the API server: list requests (none expected
// beyond start-up), watches opened, requests per minute, connections held; /proc shows what one
// idle agent costs its node (resident memory, target at most 4 MB).
//
// NODEOS_AGENTS sets the fleet's size (default 1,000); NODEOS_BENCH_SMOKE=1 runs 20 agents for a
// few seconds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "testcluster/test_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::string_view group_namespace = "fleet";

// One idle agent: its own folder with a version file and a state folder, output thrown away.
class AgentProcess {
public:
    AgentProcess(const std::string& binary, const std::string& kubeconfig, const std::filesystem::path& folder,
                 const std::string& node) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "os-release") << "VERSION_ID=1.0\n";
        std::vector<std::string> args{binary,
                                      "--node=" + node,
                                      "--namespace=" + std::string(group_namespace),
                                      "--state-dir=" + (folder / "state").string(),
                                      "--installer=/bin/true",
                                      "--version-file=" + (folder / "os-release").string(),
                                      "--no-drain"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::string kubeconfig_variable = "KUBECONFIG=" + kubeconfig;
        std::string no_color = "NO_COLOR=1";
        char* envp[] = {kubeconfig_variable.data(), no_color.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0) throw std::runtime_error("cannot start " + binary);
    }
    AgentProcess(AgentProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;
    AgentProcess& operator=(AgentProcess&&) = delete;
    ~AgentProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    int pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

long resident_kb(int pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

std::size_t registered_agents(testcluster::TestCluster& cluster) {
    std::string list = cluster.list("nodeinstances", group_namespace);
    std::size_t count = 0;
    for (std::size_t at = list.find("\"hostname\""); at != std::string::npos; at = list.find("\"hostname\"", at + 1))
        ++count;
    return count;
}

struct RequestCounts {
    std::size_t lists = 0;
    std::size_t watches = 0;
    std::size_t other = 0;
    std::map<std::string, std::size_t> watches_by_kind{{"nodeinstances", 0}, {"nodeoss", 0}};
};

RequestCounts classify(const std::vector<testcluster::RecordedRequest>& requests) {
    RequestCounts counts;
    for (const auto& request : requests) {
        const bool watch = request.target.find("watch=true") != std::string::npos;
        const bool get = request.method == "GET";
        if (get && watch) {
            ++counts.watches;
            ++counts.watches_by_kind[request.target.find("/nodeoss") != std::string::npos ? "nodeoss" : "nodeinstances"];
        } else if (get && request.target.find('?') != std::string::npos) {
            ++counts.lists;
        } else {
            ++counts.other;
        }
    }
    return counts;
}

double median(std::vector<long> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[values.size() / 2]);
}

}  // namespace

int main() {
    const bool smoke = bench::smoke_run();
    const char* size = std::getenv("NODEOS_AGENTS");
    const int agents = size != nullptr ? std::atoi(size) : (smoke ? 20 : 1000);
    // Longer than the 90 s after which the server closes an idle keep-alive connection, so that
    // the connections counted at its end are those an idle agent keeps: its watches.
    const auto quiet_window = smoke ? 5s : 120s;
    const std::filesystem::path scratch = fmt::format("/tmp/nodeos-bench-fleet-{}", getpid());
    std::filesystem::remove_all(scratch);

    auto cluster = testcluster::TestCluster::start();
    cluster.create("nodeoss", group_namespace,
                   R"({"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeOS","metadata":{"name":"hold"},)"
                   R"("spec":{"opstype":"check","osversion":"1.0","concurrent":1,"downloadurl":"","checksum":"",)"
                   R"("cacert":"","clientcert":"","clientkey":""}})");
    const std::string binary = testcluster::TestCluster::binary_path("nodeos-agent");
    std::vector<AgentProcess> fleet;
    fleet.reserve(static_cast<std::size_t>(agents));
    const auto started = Clock::now();
    for (int index = 0; index < agents; ++index) {
        std::string node = fmt::format("node-{:04}", index);
        fleet.emplace_back(binary, cluster.kubeconfig_path(), scratch / node, node);
    }
    while (registered_agents(cluster) < static_cast<std::size_t>(agents) && Clock::now() - started < 600s)
        std::this_thread::sleep_for(500ms);
    const double start_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::size_t registered = registered_agents(cluster);
    // Let the last start-ups finish their lists and open their watches before the window opens.
    std::this_thread::sleep_for(smoke ? 2s : 10s);
    const auto start_up = classify(cluster.requests());
    cluster.clear_requests();
    std::this_thread::sleep_for(quiet_window);
    const auto idle = classify(cluster.requests());
    const auto stats = cluster.stats();

    std::vector<long> resident;
    for (const auto& agent : fleet) resident.push_back(resident_kb(agent.pid()));
    const double minutes = std::chrono::duration<double>(quiet_window).count() / 60.0;
    const long most = resident.empty() ? 0 : *std::max_element(resident.begin(), resident.end());

    fmt::print("agent fleet: {} idle nodeos-agent processes against the test API server\n", agents);
    fmt::print("  start-up: {} registered after {:.1f} s; {} list requests, {} watches ({} of NodeInstance, {} of "
               "NodeOS), {} other requests (creates, phase writes)\n",
               registered, start_seconds, start_up.lists, start_up.watches, start_up.watches_by_kind.at("nodeinstances"),
               start_up.watches_by_kind.at("nodeoss"), start_up.other);
    fmt::print("  idle, over {:.0f} s: {} list requests (target 0), {} watches opened, {} other; {:.1f} requests per "
               "minute in all\n",
               std::chrono::duration<double>(quiet_window).count(), idle.lists, idle.watches, idle.other,
               static_cast<double>(idle.lists + idle.watches + idle.other) / minutes);
    fmt::print("  server: {} connections open ({:.2f} per agent; target at most 2, the two watches; the server closes "
               "an idle keep-alive connection after 90 s)\n",
               stats.open_connections, static_cast<double>(stats.open_connections) / agents);
    fmt::print("  one idle agent: resident median {:.2f} MB, most {:.2f} MB (target <= 4 MB)\n",
               median(resident) / 1024.0, static_cast<double>(most) / 1024.0);
    fleet.clear();
    std::filesystem::remove_all(scratch);
    const bool ok = registered == static_cast<std::size_t>(agents) && idle.lists == 0;
    return ok ? 0 : 1;
}
