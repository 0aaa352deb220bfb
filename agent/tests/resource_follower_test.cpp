// The follower against the project's test API server over real TLS, with a client whose bound on
// a watch event is small: an event past the bound ends the watch, which is not resumed from where
// it was (the same event would come again) but replaced by a new list. The object the watch could
// not deliver so reaches the cache all the same, and later events flow again.
#include "resource_follower.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "logging/capture_sink.hpp"
#include "nodeos_watch.hpp"
#include "testcluster/test_cluster.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testcluster::TestCluster;

constexpr std::size_t line_bound = 4096;

std::string nodeos_json(const std::string& name, std::size_t note_bytes = 0) {
    boost::json::object metadata{{"name", name}};
    if (note_bytes > 0) metadata["annotations"] = {{"note", std::string(note_bytes, 'x')}};
    return boost::json::serialize(boost::json::object{
        {"apiVersion", "upgrade.nodeos.dev/v1"},
        {"kind", "NodeOS"},
        {"metadata", std::move(metadata)},
        {"spec", {{"opstype", "update"}, {"osversion", "2.0"}, {"concurrent", 1}, {"downloadurl", ""},
                  {"checksum", ""}, {"cacert", ""}, {"clientcert", ""}, {"clientkey", ""}}},
    });
}

std::vector<std::string> names_in(const NodeOSCache& cache) {
    std::vector<std::string> names;
    for (const auto& item : cache.items()) names.push_back(crd::object_name(item.metadata));
    return names;
}

std::size_t lists_of_nodeos(TestCluster& server) {
    return static_cast<std::size_t>(std::ranges::count_if(server.requests(), [](const auto& request) {
        return request.method == "GET" && request.target.find("/nodeoss") != std::string::npos &&
               request.target.find("watch=true") == std::string::npos;
    }));
}

class FollowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cluster::ConfigSources sources;
        sources.kubeconfig_env = server_.kubeconfig_path();
        cluster::ClientLimits limits;
        limits.watch_line_bytes = line_bound;
        auto client = cluster::ClusterClient::from_sources(io_.get_executor(), sources, "nodeos-agent", limits);
        ASSERT_TRUE(client) << client.error().display();
        auto handle = cluster::ResourceHandle<crd::NodeOS>::namespaced(*client, "prod");
        boost::asio::co_spawn(io_, follow(follow_nodeoss(handle, cache_, [] {})), boost::asio::detached);
    }

    // Runs the follower until `done` holds or the time is up.
    bool run_until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            io_.run_for(20ms);
            if (done()) return true;
        }
        return false;
    }

    TestCluster server_ = TestCluster::start();
    NodeOSCache cache_;  // outlives the follower's frames, which the io_context ends
    boost::asio::io_context io_;
};

TEST_F(FollowerTest, an_event_past_the_clients_bound_ends_the_watch_and_a_new_list_brings_its_object) {
    auto& log = logging::install_capture_sink();
    log.clear();
    ASSERT_TRUE(run_until(10s, [&] { return cache_.synced(); }));
    server_.create("nodeoss", "prod", nodeos_json("small"));
    ASSERT_TRUE(run_until(10s, [&] { return names_in(cache_) == std::vector<std::string>{"small"}; }));
    const std::size_t lists_before = lists_of_nodeos(server_);

    server_.create("nodeoss", "prod", nodeos_json("large", 2 * line_bound));
    ASSERT_TRUE(run_until(10s, [&] { return names_in(cache_) == std::vector<std::string>{"large", "small"}; }))
        << "the object behind the event that was too long never reached the cache";
    EXPECT_EQ(lists_of_nodeos(server_), lists_before + 1);
    EXPECT_TRUE(std::ranges::any_of(log.lines(), [](const std::string& line) {
        return line.find("Answer too large: a watch event longer than 4096 bytes") != std::string::npos;
    }));
    EXPECT_TRUE(std::ranges::any_of(log.lines(), [](const std::string& line) {
        return line.find("the watch of the NodeOS objects of namespace prod lost an event: listing again") !=
               std::string::npos;
    }));

    // The watch from the new list goes on delivering events within the bound.
    server_.create("nodeoss", "prod", nodeos_json("later"));
    ASSERT_TRUE(run_until(10s, [&] { return names_in(cache_).size() == 3; }));
    EXPECT_EQ(lists_of_nodeos(server_), lists_before + 1);
}

}  // namespace
}  // namespace agent
