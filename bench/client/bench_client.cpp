// Requests per second and client CPU per request of ResourceHandle<NodeInstance>::list over the
// whole pipeline (TLS, HTTP, body, typed decoding) against the test API server.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "cluster/client.hpp"
#include "cluster/resource_handle.hpp"
#include "crd/nodeinstance.hpp"
#include "testcluster/test_cluster.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Handle = cluster::ResourceHandle<crd::NodeInstance>;

// Sets the size of the generated state, the length that counts as a full list and the figure
// printed in the report, so the three cannot drift apart.
constexpr int objects = 1000;

// CPU time summed over all threads of this process, so the thread pool's work counts too; only the
// difference between two readings means anything here.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Puts the process id in the folder name so that runs side by side keep apart. The stream closes
// on return, so the file is fully written before the server starts.
std::string make_state() {
    std::string dir = fmt::format("/tmp/bench-client-{}", getpid());
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/nodes.json");
    out << R"({"items":[)";
    for (int i = 0; i < objects; ++i) {
        // No comma before the first item, or the array would not be valid JSON. Item 13 becomes
        // node-0013 in pool p3.
        out << (i ? "," : "")
            << fmt::format(R"({{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance","metadata":{{"name":"node-{:04}",)"
                           R"("namespace":"bench","labels":{{"pool":"p{}"}}}},)"
                           R"("spec":{{"hostname":"node-{:04}.example","status":"idle","upversion":"8.1","version":"8.1","upcount":0}}}})",
                           i, i % 10, i);
    }
    out << "]}";
    return dir;
}

// Lists `count` times in a row; returns how many lists held all objects.
asio::awaitable<int> list_repeatedly(Handle handle, int count) {
    int complete = 0;
    for (int i = 0; i < count; ++i) {
        auto listed = co_await handle.list({});
        if (!listed) {
            // The first failure ends the run with a short count, which the caller sees as a
            // mismatch; a list of the wrong length is merely left uncounted.
            fmt::print(stderr, "list failed: {}\n", listed.error().display());
            co_return complete;
        }
        complete += listed->items().size() == objects ? 1 : 0;
    }
    co_return complete;
}

// Takes the end readings itself, so call it right after the last list. 400 requests in 2 s of wall
// time and 0.8 s of CPU give 200 requests/s and 2.00 ms per request.
void report(std::string_view name, int requests, Clock::time_point started, double cpu_before) {
    double wall = std::chrono::duration<double>(Clock::now() - started).count();
    double cpu = process_cpu_seconds() - cpu_before;
    fmt::print("{}: {} lists of {} NodeInstance objects: {:.0f} requests/s, client CPU {:.2f} ms per request\n", name,
               requests, objects, requests / wall, cpu * 1000 / requests);
}

}  // namespace

int main() {
    bool smoke = bench::smoke_run();
    const int sequential = smoke ? 20 : 400;
    const int concurrent = 16;
    const int per_connection = smoke ? 3 : 50;

    // The server writes its state back into the folder when it stops: removed after it has stopped.
    struct RemovedAtExit {
        std::string dir;
        ~RemovedAtExit() { std::filesystem::remove_all(dir); }
    } state{make_state()};
    // Declared after the state folder's guard, so it is destroyed first.
    auto test_cluster = testcluster::TestCluster::start({.extra_args = {"--threads", "2"}, .state_dir = state.dir});
    cluster::ConfigSources sources;
    sources.kubeconfig_env = test_cluster.kubeconfig_path();

    {
        asio::io_context io;
        auto client = cluster::ClusterClient::from_sources(io.get_executor(), sources);
        if (!client) {
            fmt::print(stderr, "{}\n", client.error().display());
            return 1;
        }
        auto handle = Handle::namespaced(*client, "bench");
        // Two untimed lists keep the cost of connecting out of the figures below.
        auto warm = asio::co_spawn(io, list_repeatedly(handle, 2), asio::use_future);
        io.run();
        if (warm.get() != 2) return 1;
        // run() leaves the context stopped once its work is done; without a restart the next run()
        // would return at once and done.get() would wait forever.
        io.restart();
        double cpu_before = process_cpu_seconds();
        auto started = Clock::now();
        auto done = asio::co_spawn(io, list_repeatedly(handle, sequential), asio::use_future);
        io.run();
        if (done.get() != sequential) return 1;
        report("one keep-alive connection", sequential, started, cpu_before);
    }
    {
        // hardware_concurrency() may return 0 when the count is unknown.
        unsigned threads = std::max(2u, std::thread::hardware_concurrency());
        asio::thread_pool workers(threads);
        auto client = cluster::ClusterClient::from_sources(workers.get_executor(), sources);
        if (!client) return 1;
        auto handle = Handle::namespaced(*client, "bench");
        // No warm-up here: the extra cost of the first lists is part of this result.
        double cpu_before = process_cpu_seconds();
        auto started = Clock::now();
        std::vector<std::future<int>> runs;
        for (int i = 0; i < concurrent; ++i) {
            runs.push_back(asio::co_spawn(workers, list_repeatedly(handle, per_connection), asio::use_future));
        }
        int complete = 0;
        // get() blocks until that coroutine ends, so the sum is complete after the loop: 16 × 50 =
        // 800 in a full run, 48 in a smoke run.
        for (auto& run : runs) complete += run.get();
        if (complete != concurrent * per_connection) return 1;
        report(fmt::format("{} concurrent connections, {} threads", concurrent, threads), complete, started, cpu_before);
        workers.join();
    }
    return 0;
}
