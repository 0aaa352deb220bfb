// The nodeos-operator binary with several hundred NodeOS: from the server's side, the client never
// holds more connections than its bound (plus the watch), and every object keeps running.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "connection_pool.hpp"
#include "testcluster/operator_process.hpp"
#include "testcluster/test_cluster.hpp"

namespace controller_loop::testing {

using testcluster::lines_with;
using testcluster::OperatorProcess;
namespace {

using namespace std::chrono_literals;

constexpr int object_count = 300;

// One NodeOS per namespace and no nodes: every run is three empty lists of its namespace.
std::string write_state(const std::string& dir) {
    std::string folder = dir + "/state";
    // A folder left by an earlier run under the same process id holds that server's saved store.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream out(folder + "/nodeoss.json");
    out << R"({"items":[)";
    for (int i = 0; i < object_count; ++i) {
        out << (i ? "," : "") << R"({"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeOS","metadata":{"name":"os",)"
            << R"("namespace":"tenant-)" << i << R"("},"spec":{"opstype":"update","osversion":"2.0","concurrent":2,)"
            << R"("downloadurl":"","checksum":"","cacert":"","clientcert":"","clientkey":""}})";
    }
    out << "]}";
    return folder;
}

std::string namespace_of(const std::string& target) {
    const std::string marker = "/namespaces/";
    auto at = target.find(marker);
    if (at == std::string::npos) return "";
    auto begin = at + marker.size();
    return target.substr(begin, target.find('/', begin) - begin);
}

TEST(OperatorAtScale, holds_at_most_its_connection_bound_and_runs_every_object_again_and_again) {
    std::string dir = std::filesystem::temp_directory_path() / ("operator-scale-" + std::to_string(::getpid()));
    auto cluster = testcluster::TestCluster::start({{}, write_state(dir)});
    // The fixture opens one connection per call of its own; they are counted out below.
    const std::uint64_t accepted_before = cluster.stats().accepted_connections;
    std::uint64_t own_calls = 0;
    OperatorProcess process(testcluster::TestCluster::binary_path("nodeos-operator"),
                            {{"KUBECONFIG", cluster.kubeconfig_path()}, {"NO_COLOR", "1"}, {"HOME", dir}}, dir);

    // Loose on purpose: two runs of each object (six lists) within the time, on a loaded machine too.
    std::map<std::string, int> lists;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool all_ran_twice = false;
    while (!all_ran_twice && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1s);
        lists.clear();
        auto requests = cluster.requests();
        ++own_calls;
        for (const auto& request : requests) {
            std::string ns = namespace_of(request.target);
            if (request.method == "GET" && !ns.empty()) ++lists[ns];
        }
        all_ran_twice = lists.size() == object_count &&
                        std::all_of(lists.begin(), lists.end(), [](const auto& entry) { return entry.second >= 6; });
    }
    auto stats = cluster.stats();
    ++own_calls;
    const std::uint64_t accepted_from_operator = stats.accepted_connections - accepted_before - own_calls;
    EXPECT_TRUE(all_ran_twice) << lists.size() << " of " << object_count << " namespaces listed";
    // The bound, the watch's own connection, and the connection this test reads the stats on.
    EXPECT_LE(stats.peak_connections, cluster::detail::max_connections + 2);
    EXPECT_LE(accepted_from_operator, cluster::detail::max_connections + 1)
        << "connections keep being opened instead of reused";
    process.send_signal(SIGTERM);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace controller_loop::testing
