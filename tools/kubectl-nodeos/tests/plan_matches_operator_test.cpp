// A plan must never differ from what the operator then does: for a table of namespaces, the
// nodes `kubectl nodeos plan` names are exactly the nodes the operator's first run patches.
#include <cctype>
#include <chrono>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testcluster/operator_process.hpp"
#include "plugin_support.hpp"

namespace {

using namespace std::chrono_literals;
using PlanMatchesOperatorTest = plugin_test::KubectlTest;
using plugin_test::node_json;
using plugin_test::nodeos_json;

// One NodeInstance to create. Its version is not listed because the test stores 1.0 for all of
// them; what varies is the state word and upversion.
struct NodeSeed {
    std::string name;
    std::string state;
    std::string upversion;
};

// One namespace with one NodeOS and its nodes. Keeping the cases in separate namespaces lets a
// single plan and a single operator process cover the whole table.
struct Row {
    std::string ns;
    std::string opstype;
    std::string osversion;
    int concurrent;
    std::vector<NodeSeed> nodes;  // in creation order
};

// The nodes the plan names under each "NodeOS <ns>/<name>" heading, keyed by namespace.
std::map<std::string, std::vector<std::string>> planned_marks(const std::string& plan) {
    std::map<std::string, std::vector<std::string>> marks;
    std::istringstream lines(plan);
    std::string line;
    std::string current;
    while (std::getline(lines, line)) {
        if (line.starts_with("NodeOS ")) {
            // For "NodeOS prod/plan-prod" the slash is at 11, so 11 - 7 = 4 characters are taken,
            // which is "prod".
            current = line.substr(7, line.find('/') - 7);
            // Indexing creates the entry even when no node follows. Without it a namespace with
            // nothing to mark would be missing, and both the size check and at() in the test would
            // fail.
            marks[current];
            continue;
        }
        // "    1. node-a"
        const auto dot = line.find(". ");
        // Four spaces and then a digit tell a numbered node from other indented text. In "    1.
        // node-a" the dot is at 5, so the name starts at 7. The cast is needed because isdigit is
        // undefined for negative char values.
        if (line.starts_with("    ") && dot != std::string::npos && std::isdigit(static_cast<unsigned char>(line[4]))) {
            marks[current].push_back(line.substr(dot + 2));
        }
    }
    return marks;
}

// The nodes the operator patched, in order, keyed by namespace, from the server's request log.
std::map<std::string, std::vector<std::string>> patched_nodes(testcluster::TestCluster& cluster) {
    std::map<std::string, std::vector<std::string>> patched;
    const std::string prefix = "/apis/upgrade.nodeos.dev/v1/namespaces/";
    for (const testcluster::RecordedRequest& request : cluster.requests()) {
        if (request.method != "PATCH" || !request.target.starts_with(prefix)) continue;
        // Drops the prefix and the query. When there is no question mark, npos minus the prefix
        // length is still far larger than the rest, so substr takes everything to the end.
        const std::string rest = request.target.substr(prefix.size(), request.target.find('?') - prefix.size());
        // A rest of "prod/nodeinstances/c" gives the namespace "prod" before the first slash and
        // the node "c" after the last one.
        const std::string ns = rest.substr(0, rest.find('/'));
        patched[ns].push_back(rest.substr(rest.rfind('/') + 1));
    }
    return patched;
}

TEST_F(PlanMatchesOperatorTest, the_plan_names_exactly_the_nodes_the_operators_next_run_marks) {
    const std::vector<Row> rows{
        // The worked example: idle 4, updating 1, rollback 0, concurrent 2, target 8.2; the first
        // idle node already carries 8.2 and is passed over.
        {"prod", "update", "8.2", 2,
         {{"a", "idle", "8.2"}, {"b", "updating", "8.2"}, {"c", "idle", "8.1"}, {"d", "idle", "8.1"},
          {"e", "idle", "8.1"}}},
        {"back", "rollback", "1.0", 3,
         {{"r", "rollback", "1.0"}, {"i1", "idle", "2.0"}, {"i2", "idle", "1.0"}, {"i3", "idle", "2.0"},
          {"i4", "idle", "2.0"}}},
        {"full", "update", "2.0", 2, {{"u1", "updating", "2.0"}, {"u2", "updating", "2.0"}, {"i", "idle", "1.0"}}},
        {"over", "update", "2.0", 2, {{"u1", "updating", "2.0"}, {"u2", "updating", "2.0"}, {"u3", "updating", "2.0"},
                                      {"i", "idle", "1.0"}}},
        {"few", "update", "3.0", 5, {{"x", "Idle", "1.0"}, {"y", "idle", "1.0"}, {"z", "idle ", "1.0"},
                                     {"w", "idle", "1.0"}}},
        {"zero", "update", "2.0", 0, {{"i", "idle", "1.0"}}},
        {"check", "check", "2.0", 3, {{"i", "idle", "1.0"}}},
        {"unknown", "Update", "2.0", 3, {{"i", "idle", "1.0"}}},
        {"busy", "update", "2.0", 3, {{"u", "updating", "2.0"}}},
        {"empty", "update", "2.0", 3, {}},
        {"target", "update", "2.0", 3, {{"i1", "idle", "2.0"}, {"i2", "idle", "2.0"}}},
    };
    auto cluster = testcluster::TestCluster::start();
    for (const Row& row : rows) {
        for (const NodeSeed& node : row.nodes) {
            // Nodes are created in table order, which matters because the choice among idle nodes
            // depends on it and the final comparison is ordered.
            cluster.create("nodeinstances", row.ns, node_json(node.name, node.state, node.upversion, "1.0"));
        }
        cluster.create("nodeoss", row.ns, nodeos_json("plan-" + row.ns, row.opstype, row.osversion, row.concurrent));
    }

    // The plan has to run before the operator starts, since the operator's patches change the very
    // states the plan is worked out from.
    const auto plan = plugin_test::kubectl_nodeos(cluster, {"plan", "-A"});
    // Status 3 means the plan printed warnings, which rows such as the one with concurrent 0 bring
    // about.
    ASSERT_TRUE(plan.exit_status == 0 || plan.exit_status == 3) << plan.output;
    const auto planned = planned_marks(plan.output);
    ASSERT_EQ(planned.size(), rows.size()) << plan.output;
    // Pins one result by hand, so that plan and operator cannot pass by being wrong together: 2 -
    // 1 updating leaves one slot, a is passed over without using it, and c takes it.
    EXPECT_EQ(planned.at("prod"), std::vector<std::string>{"c"}) << plan.output;

    // Empties the request log, so the patches read later come from the operator's run and not from
    // the setup.
    cluster.clear_requests();
    testcluster::OperatorProcess operator_process(
        cluster.binary_dir() + "/nodeos-operator",
        {{"HOME", cluster.work_dir()}, {"KUBECONFIG", cluster.kubeconfig_path()}, {"NO_COLOR", "1"}},
        cluster.work_dir());
    for (const Row& row : rows) {
        // The outcome line of the first run, success or failure, names the object.
        ASSERT_TRUE(operator_process.wait_for_lines(fmt::format("name: \"plan-{}\"", row.ns), 1, 30s))
            << row.ns << "\n" << fmt::format("{}", fmt::join(operator_process.stdout_lines(), "\n"));
    }
    // Stopped once all objects have reported, and without a graceful shutdown, to keep marks from
    // later runs out of the comparison.
    operator_process.send_signal(SIGKILL);
    operator_process.wait_for_exit(10s);

    const auto patched = patched_nodes(cluster);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ns);
        const auto found = patched.find(row.ns);
        // A namespace without patches has no key in the map. It must count as an empty list, to be
        // compared with the empty entry planned_marks made for it.
        const std::vector<std::string> operator_marks = found == patched.end() ? std::vector<std::string>{} : found->second;
        EXPECT_EQ(planned.at(row.ns), operator_marks) << plan.output;
    }
}

}  // namespace
