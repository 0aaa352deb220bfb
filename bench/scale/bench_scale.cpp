// The operator at scale, measured from outside as a user would: the real nodeos-operator binary
// against the test API server running as a separate process; memory and CPU from /proc, connections
// and request times from the server.
//
//   burst:       10,000 NodeOS over 100 namespaces, no NodeInstance: every run in flight at once.
//                Peak resident memory at most 64 MB; at most 40 MB once the first round is done.
//   connections: 200 NodeOS in 200 namespaces of 3 nodes for 60 s: connections the server accepted,
//                at most the client's bound plus one (the watch), all in the first seconds.
//   cadence:     1,000 NodeOS in 1,000 namespaces of 3 nodes: p99 of (run start - (previous run
//                end + 3 s)) at most 50 ms from the server's request times; loop thread CPU under
//                5% of one core (the process as a whole is reported too).
//   idle:        no objects: resident memory a few seconds after start.
//
// NODEOS_BENCH_SMOKE=1 shrinks every case to a few seconds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "testcluster/test_cluster.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string scratch_dir() { return fmt::format("/tmp/nodeos-bench-scale-{}", getpid()); }

// How the test objects look: every node idle and already at the target, so each run lists four
// times and patches nothing, run after run. As a real API server keeps them, each object carries
// the managed fields of whoever wrote it: the administrator's kubectl for a NodeOS, the node agent
// and the operator for a NodeInstance.
std::string nodeos_json(int index, int namespace_index) {
    return fmt::format(
        R"({{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeOS","metadata":{{"name":"os-{0}","namespace":"tenant-{1}",)"
        R"("uid":"0c5e7d3a-9f21-4b8e-a6d4-{0:012}","generation":1,"creationTimestamp":"2026-11-02T08:00:00Z","managedFields":[)"
        R"({{"manager":"kubectl","operation":"Update","apiVersion":"upgrade.nodeos.dev/v1","time":"2026-11-02T08:00:00Z",)"
        R"("fieldsType":"FieldsV1","fieldsV1":{{"f:spec":{{".":{{}},"f:cacert":{{}},"f:checksum":{{}},"f:clientcert":{{}},)"
        R"("f:clientkey":{{}},"f:concurrent":{{}},"f:downloadurl":{{}},"f:opstype":{{}},"f:osversion":{{}}}}}}}}]}},)"
        R"("spec":{{"opstype":"update","osversion":"2.0","concurrent":2,"downloadurl":"https://images.example/os-2.0",)"
        R"("checksum":"sha256:0f1e2d","cacert":"","clientcert":"","clientkey":""}}}})",
        index, namespace_index);
}

std::string nodeinstance_json(int namespace_index, int node) {
    return fmt::format(
        R"({{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance","metadata":{{"name":"node-{0}","namespace":"tenant-{1}",)"
        R"("uid":"3a9d6b1e-52c4-4f07-9e8a-{1:06}{0:06}","generation":1,"creationTimestamp":"2026-11-02T08:15:00Z","managedFields":[)"
        R"({{"manager":"node-agent","operation":"Update","apiVersion":"upgrade.nodeos.dev/v1","time":"2026-12-01T10:00:00Z",)"
        R"("fieldsType":"FieldsV1","fieldsV1":{{"f:spec":{{"f:status":{{}},"f:version":{{}},"f:hostname":{{}}}}}}}},)"
        R"({{"manager":"nodeos-operator","operation":"Update","apiVersion":"upgrade.nodeos.dev/v1","time":"2026-12-01T10:05:00Z",)"
        R"("fieldsType":"FieldsV1","fieldsV1":{{"f:spec":{{"f:upversion":{{}},"f:upcount":{{}}}}}}}}]}},)"
        R"("spec":{{"hostname":"host-{1}-{0}","status":"idle","upversion":"2.0","version":"2.0","upcount":0}}}})",
        node, namespace_index);
}

// A state folder with `objects` NodeOS spread over `namespaces` namespaces of `nodes` nodes each.
// Each case starts from a fresh folder: a server that ran before leaves its saved store there.
std::string fresh_state_folder() {
    std::string folder = scratch_dir() + "/state";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

std::string write_state(int objects, int namespaces, int nodes) {
    std::string folder = fresh_state_folder();
    std::ofstream nodeoss(folder + "/nodeoss.json");
    nodeoss << R"({"items":[)";
    for (int i = 0; i < objects; ++i) nodeoss << (i ? "," : "") << nodeos_json(i, i % namespaces);
    nodeoss << "]}";
    std::ofstream nodeinstances(folder + "/nodeinstances.json");
    nodeinstances << R"({"items":[)";
    bool first = true;
    for (int ns = 0; ns < namespaces; ++ns) {
        for (int node = 0; node < nodes; ++node) {
            nodeinstances << (first ? "" : ",") << nodeinstance_json(ns, node);
            first = false;
        }
    }
    nodeinstances << "]}";
    return folder;
}

struct ProcessSample {
    long rss_kb = 0;
    long peak_kb = 0;
    double cpu_seconds = 0;       // the whole process
    double loop_cpu_seconds = 0;  // its main thread: the controller loop
};

double stat_cpu_seconds(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto after_name = text.rfind(')');
    if (after_name == std::string::npos) return 0;
    std::istringstream fields(text.substr(after_name + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ProcessSample sample(int pid) {
    ProcessSample out;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) out.rss_kb = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) out.peak_kb = std::stol(line.substr(6));
    }
    out.cpu_seconds = stat_cpu_seconds(fmt::format("/proc/{}/stat", pid));
    out.loop_cpu_seconds = stat_cpu_seconds(fmt::format("/proc/{}/task/{}/stat", pid, pid));
    return out;
}

// The operator binary with only KUBECONFIG and NO_COLOR set, its log thrown away.
class Operator {
public:
    Operator(const testcluster::TestCluster& cluster) {
        std::string binary = cluster.binary_dir() + "/nodeos-operator";
        std::string kubeconfig = "KUBECONFIG=" + cluster.kubeconfig_path();
        std::string no_color = "NO_COLOR=1";
        char* argv[] = {binary.data(), nullptr};
        char* envp[] = {kubeconfig.data(), no_color.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0) throw std::runtime_error("cannot start " + binary);
        started_ = Clock::now();
    }
    ~Operator() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    int pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

private:
    pid_t pid_ = -1;
    Clock::time_point started_;
};

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

void burst(bool smoke) {
    const int objects = smoke ? 1000 : 10000;
    auto cluster = testcluster::TestCluster::start({{}, write_state(objects, 100, 0)});
    Operator op(cluster);
    // The first round: every page, the watch, and three lists per object.
    const std::uint64_t first_round = static_cast<std::uint64_t>(objects) * 3 + objects / 500 + 1;
    ProcessSample at_round{};
    auto round_deadline = Clock::now() + 120s;
    while (Clock::now() < round_deadline) {
        std::this_thread::sleep_for(50ms);
        if (cluster.stats().requests >= first_round) break;
    }
    double round_seconds = std::chrono::duration<double>(Clock::now() - op.started()).count();
    at_round = sample(op.pid());
    std::this_thread::sleep_for(smoke ? 1s : 5s);
    ProcessSample later = sample(op.pid());
    auto stats = cluster.stats();
    fmt::print("burst: {} NodeOS over 100 namespaces, no nodes\n", objects);
    fmt::print("  first round of runs done after {:.2f} s\n", round_seconds);
    fmt::print("  peak resident {:.1f} MB (target <= 64 MB); resident once the first round is done {:.1f} MB "
               "(target <= 40 MB), {} s later, the next rounds under way, {:.1f} MB\n",
               mb(later.peak_kb), mb(at_round.rss_kb), smoke ? 1 : 5, mb(later.rss_kb));
    fmt::print("  server: connections accepted {}, most open at once {}\n", stats.accepted_connections,
               stats.peak_connections);
}

void connections(bool smoke) {
    const int objects = smoke ? 50 : 200;
    const auto duration = smoke ? 8s : 60s;
    auto cluster = testcluster::TestCluster::start({{}, write_state(objects, objects, 3)});
    Operator op(cluster);
    std::this_thread::sleep_for(5s);
    auto early = cluster.stats();
    std::this_thread::sleep_for(duration - 5s);
    auto late = cluster.stats();
    fmt::print("connections: {} NodeOS in {} namespaces of 3 nodes, {} s\n", objects, objects,
               std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    fmt::print("  connections accepted: {} in the first 5 s, {} in all (target <= bound + 1); most open at once {}\n",
               early.accepted_connections, late.accepted_connections, late.peak_connections);
    fmt::print("  requests served: {}\n", late.requests);
}

// Lateness of each run from the server's request times: runs of one namespace are bursts of list
// requests; a run starts with its first request and ended (near enough) with its last.
std::vector<double> run_lateness_ms(const std::vector<testcluster::RecordedRequest>& requests) {
    std::map<std::string, std::vector<std::int64_t>> by_namespace;
    for (const auto& request : requests) {
        auto at = request.target.find("/namespaces/");
        if (at == std::string::npos) continue;
        auto begin = at + 12;
        by_namespace[request.target.substr(begin, request.target.find('/', begin) - begin)].push_back(request.time_us);
    }
    std::vector<double> lateness;
    for (auto& [ns, times] : by_namespace) {
        std::sort(times.begin(), times.end());
        std::int64_t run_end = -1;
        for (std::size_t i = 0; i < times.size(); ++i) {
            bool starts_run = i == 0 || times[i] - times[i - 1] > 1'000'000;
            if (starts_run && run_end >= 0) lateness.push_back(static_cast<double>(times[i] - run_end - 3'000'000) / 1000.0);
            run_end = times[i];
        }
    }
    std::sort(lateness.begin(), lateness.end());
    return lateness;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

void cadence(bool smoke) {
    const int objects = smoke ? 100 : 1000;
    const auto warm_up = smoke ? 4s : 8s;
    const auto window = smoke ? 7s : 40s;
    auto cluster = testcluster::TestCluster::start({{}, write_state(objects, objects, 3)});
    Operator op(cluster);
    std::this_thread::sleep_for(warm_up);
    cluster.clear_requests();
    ProcessSample before = sample(op.pid());
    auto start = Clock::now();
    std::this_thread::sleep_for(window);
    ProcessSample after = sample(op.pid());
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto lateness = run_lateness_ms(cluster.requests());
    auto stats = cluster.stats();
    fmt::print("cadence: {} NodeOS in {} namespaces of 3 nodes, {:.0f} s after {} s of warm-up\n", objects, objects,
               seconds, std::chrono::duration_cast<std::chrono::seconds>(warm_up).count());
    fmt::print("  run start - (previous end + 3 s) over {} runs: p50 {:.1f} ms, p99 {:.1f} ms (target <= 50), "
               "max {:.1f} ms\n",
               lateness.size(), percentile(lateness, 0.5), percentile(lateness, 0.99),
               lateness.empty() ? 0.0 : lateness.back());
    fmt::print("  CPU: loop thread {:.1f}% of a core (target < 5%), whole process {:.1f}%\n",
               100 * (after.loop_cpu_seconds - before.loop_cpu_seconds) / seconds,
               100 * (after.cpu_seconds - before.cpu_seconds) / seconds);
    fmt::print("  resident {:.1f} MB, peak {:.1f} MB; connections accepted {}, most open at once {}\n", mb(after.rss_kb),
               mb(after.peak_kb), stats.accepted_connections, stats.peak_connections);
}

// A NodeInstance of about 1.1 KB as a real API server keeps it: labels, an annotation and the
// managed fields of two writers. Idle and at the target, so a run lists four times and patches none.
std::string large_nodeinstance_json(int node) {
    return fmt::format(
        R"({{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance","metadata":{{"name":"node-{0:05}",)"
        R"("namespace":"tenant-0","uid":"6f1c2a9e-3b4d-4e5f-8a7b-{0:012}","resourceVersion":"{1}","generation":1,)"
        R"("creationTimestamp":"2026-11-02T08:15:00Z","labels":{{"topology.kubernetes.io/zone":"zone-{2}",)"
        R"("node.example/pool":"general","node.example/rack":"rack-{3}"}},)"
        R"("annotations":{{"node.example/last-seen":"2026-12-01T10:00:00Z"}},"managedFields":[)"
        R"({{"manager":"node-agent","operation":"Update","apiVersion":"upgrade.nodeos.dev/v1","time":"2026-12-01T10:00:00Z",)"
        R"("fieldsType":"FieldsV1","fieldsV1":{{"f:spec":{{"f:status":{{}},"f:version":{{}},"f:hostname":{{}}}}}}}},)"
        R"({{"manager":"nodeos-operator","operation":"Update","apiVersion":"upgrade.nodeos.dev/v1","time":"2026-12-01T10:05:00Z",)"
        R"("fieldsType":"FieldsV1","fieldsV1":{{"f:spec":{{"f:upversion":{{}},"f:upcount":{{}}}}}}}}]}},)"
        R"("spec":{{"hostname":"worker-{0:05}.fleet.example.internal","status":"idle","upversion":"2.0","version":"2.0","upcount":0}}}})",
        node, 1000 + node, node % 3, node % 40);
}

void reconcile(bool smoke) {
    const int nodes = smoke ? 500 : 5000;
    const auto window = smoke ? 8s : 30s;
    std::string folder = fresh_state_folder();
    {
        std::ofstream nodeoss(folder + "/nodeoss.json");
        nodeoss << R"({"items":[)" << nodeos_json(0, 0) << "]}";
    }
    // The nodes live in the NodeOS's namespace, tenant-0.
    std::ofstream nodeinstances(folder + "/nodeinstances.json");
    nodeinstances << R"({"items":[)";
    std::size_t bytes = 0;
    for (int node = 0; node < nodes; ++node) {
        std::string item = large_nodeinstance_json(node);
        bytes += item.size();
        nodeinstances << (node ? "," : "") << item;
    }
    nodeinstances << "]}";
    nodeinstances.close();
    auto cluster = testcluster::TestCluster::start({{}, folder});
    Operator op(cluster);
    std::this_thread::sleep_for(smoke ? 4s : 6s);
    auto before_stats = cluster.stats();
    ProcessSample before = sample(op.pid());
    auto start = Clock::now();
    std::this_thread::sleep_for(window);
    ProcessSample after = sample(op.pid());
    auto after_stats = cluster.stats();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Four lists per run, and the watch's requests around them.
    double runs = static_cast<double>(after_stats.requests - before_stats.requests) / 4.0;
    double cpu_ms = 1000 * (after.cpu_seconds - before.cpu_seconds);
    fmt::print("reconcile: one NodeOS over {} NodeInstance objects of {:.2f} KB each, {:.0f} s\n", nodes,
               static_cast<double>(bytes) / nodes / 1024.0, seconds);
    fmt::print("  runs {:.0f}; operator CPU per run {:.1f} ms (target <= 30 ms for 5,000 nodes), "
               "{:.0f} MB of list answers per CPU-second\n",
               runs, runs > 0 ? cpu_ms / runs : 0.0,
               runs > 0 ? 4.0 * runs * static_cast<double>(bytes) / (1024.0 * 1024.0) / (cpu_ms / 1000.0) : 0.0);
    fmt::print("  resident {:.1f} MB, peak {:.1f} MB\n", mb(after.rss_kb), mb(after.peak_kb));
}

void idle(bool smoke) {
    auto cluster = testcluster::TestCluster::start();
    Operator op(cluster);
    std::this_thread::sleep_for(smoke ? 1s : 3s);
    ProcessSample now = sample(op.pid());
    fmt::print("idle: no objects: resident {:.1f} MB ({} kB), peak {:.1f} MB\n", mb(now.rss_kb), now.rss_kb,
               mb(now.peak_kb));
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::smoke_run();
    std::vector<std::string> cases(argv + 1, argv + argc);
    auto wanted = [&](const std::string& name) {
        return cases.empty() || std::find(cases.begin(), cases.end(), name) != cases.end();
    };
    try {
        if (wanted("idle")) idle(smoke);
        if (wanted("burst")) burst(smoke);
        if (wanted("connections")) connections(smoke);
        if (wanted("cadence")) cadence(smoke);
        if (wanted("reconcile")) reconcile(smoke);
    } catch (const std::exception& failure) {
        fmt::print(stderr, "bench_scale: {}\n", failure.what());
        std::filesystem::remove_all(scratch_dir());
        return 1;
    }
    std::filesystem::remove_all(scratch_dir());
    return 0;
}
