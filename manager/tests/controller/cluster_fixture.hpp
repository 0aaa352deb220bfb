// A test API server shared by the tests of one binary, a client configured from its kubeconfig,
// a fresh namespace per test, and helpers to seed nodes, run controller coroutines to completion
// and read back what the server received and stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "cluster/client.hpp"
#include "controller/contract.hpp"
#include "controller/node_api.hpp"
#include "testcluster/test_cluster.hpp"

namespace controller_test {

struct Node {
    std::string name;
    std::string state;
    std::string upversion = "8.1";
};

struct NodeOSFields {
    std::string opstype = "update";
    std::string osversion = "8.2";
    std::int32_t concurrent = 2;
};

class ClusterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override { begin_case(); }
    // A fresh namespace, client, request log and captured log: one case of a table.
    void begin_case();
    // Captures the log in memory; a test that needs the real line on exit installs its own sink.
    virtual void prepare_logger();

    static testcluster::TestCluster& cluster();

    // Runs one controller coroutine on this test's io_context until it completes.
    template <class T>
    T run(boost::asio::awaitable<T> operation) {
        auto done = boost::asio::co_spawn(io_, std::move(operation), boost::asio::use_future);
        io_.restart();
        io_.run();
        return done.get();
    }

    void seed(const std::vector<Node>& nodes);
    std::string node_json(const Node& node) const;
    // The stored spec of one node, as the server holds it now.
    std::string stored_state(std::string_view name);
    std::string stored_upversion(std::string_view name);

    controller::SharedNodeOS nodeos(NodeOSFields fields) const;
    controller::SharedData data() const { return data_; }
    controller::NodeInstanceApi api() const;

    // The requests this test sent (the seeding excluded), as "METHOD target".
    std::vector<std::string> requests_sent();
    std::vector<testcluster::RecordedRequest> recorded_requests();
    // Messages of the controller's lines since the test began, as "LEVEL message".
    std::vector<std::string> controller_lines() const;

    std::string namespace_;

private:
    boost::asio::io_context io_;
    controller::SharedData data_;
};

// The collection path of NodeInstance objects in `ns`, as the operator sends it.
std::string nodeinstances_path(std::string_view ns);

}  // namespace controller_test
