// nodeos-agent draining its Node in the test API server: the pods leave through evictions within
// their budgets, the node waits for a new boot ID after a reboot, and a node the agent cordoned is
// uncordoned on every path that ends an attempt, while one it did not cordon stays cordoned.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "download_testing/artefact_server.hpp"
#include "download_testing/test_pki.hpp"
#include "support/simulated_node.hpp"
#include "testcluster/operator_process.hpp"

namespace agent_test {
namespace {

using namespace std::chrono_literals;

class AgentDrain : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = download::testing::ArtefactServer::start(server_options(pki.server));
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
        server_->serve_bytes("/os.img", image);
    }

    ImageSource good() const { return {server_->url("/os.img"), sha256_hex(image), pki.ca.certificate}; }

    SimulatedNode& add_node(NodeOptions options) {
        options.drain = true;
        nodes_.push_back(std::make_unique<SimulatedNode>(cluster, std::move(options)));
        return *nodes_.back();
    }
    std::vector<SimulatedNode*> kubelet() const {
        std::vector<SimulatedNode*> all;
        for (const auto& node : nodes_) all.push_back(node.get());
        return all;
    }
    std::unique_ptr<testcluster::OperatorProcess> start_operator() {
        return std::make_unique<testcluster::OperatorProcess>(testcluster::TestCluster::binary_path("nodeos-operator"),
                                                              operator_environment(cluster), cluster.work_dir());
    }
    // Every state the Node was stored in, from the server's history.
    std::vector<bool> unschedulable_history(const std::string& node) {
        std::vector<bool> states;
        for (const auto& entry : cluster.history()) {
            if (entry.resource != "nodes" || entry.name != node) continue;
            states.push_back(entry.object_json.find("\"unschedulable\":true") != std::string::npos);
        }
        return states;
    }

    const download::testing::TestPki& pki = download::testing::TestPki::shared();
    const std::string image = image_bytes(1 << 20, 3);
    testcluster::TestCluster cluster = testcluster::TestCluster::start();
    std::unique_ptr<download::testing::ArtefactServer> server_;
    std::vector<std::unique_ptr<SimulatedNode>> nodes_;
};

TEST_F(AgentDrain, nodes_are_cordoned_drained_rebooted_and_uncordoned_on_the_way_to_the_target) {
    SimulatedNode& rebooting = add_node({"web", "web-1", "1.0", true});
    SimulatedNode& in_place = add_node({"web", "web-2", "1.0", false});
    for (SimulatedNode* node : kubelet()) {
        for (int pod = 1; pod <= 2; ++pod) {
            add_running_pod(cluster, "web", node->options().name + "-pod-" + std::to_string(pod), node->options().name, "web");
        }
        node->start();
    }
    cluster.create("nodeoss", "web", nodeos_json("os", "update", "2.0", 2, good()));
    const auto operator_process = start_operator();

    const bool done = wait_until(60s, [&] {
        return node_state(cluster, "web", "web-1").phase == "Idle: 2.0" && node_state(cluster, "web", "web-2").phase == "Idle: 2.0";
    }, kubelet());
    for (SimulatedNode* node : kubelet()) {
        SCOPED_TRACE(node->options().name);
        EXPECT_TRUE(done) << node->log();
        const NodeFacts facts = node_facts(cluster, node->options().name);
        EXPECT_FALSE(facts.unschedulable);
        EXPECT_FALSE(facts.annotated);
        EXPECT_EQ(node->installs().size(), 1u);
        const std::vector<bool> states = unschedulable_history(node->options().name);
        EXPECT_NE(std::find(states.begin(), states.end(), true), states.end()) << "cordoned during the work";
    }
    EXPECT_EQ(pod_count(cluster, "web"), 0u) << "every pod was evicted";
    EXPECT_EQ(node_facts(cluster, "web-1").boot_id, "boot-2");
    EXPECT_EQ(rebooting.reboots(), 1);
    EXPECT_EQ(in_place.reboots(), 0);
}

TEST_F(AgentDrain, every_attempt_that_ends_uncordons_what_the_agent_cordoned_and_nothing_else) {
    // A budget that allows no disruption keeps the pod: the drain runs out of time.
    SimulatedNode& blocked = add_node({"blocked", "blocked-1", "1.0", false, {}, {"--max-attempts", "1"}});
    add_running_pod(cluster, "blocked", "db-0", "blocked-1", "db");
    cluster.create("poddisruptionbudgets", "blocked",
                   R"({"apiVersion":"policy/v1","kind":"PodDisruptionBudget","metadata":{"name":"db"},)"
                   R"("spec":{"minAvailable":1,"selector":{"matchLabels":{"app":"db"}}}})");
    // The reboot never gives a new boot ID.
    NodeOptions stuck_options{"stuck", "stuck-1", "1.0", true, {}, {"--max-attempts", "1"}};
    stuck_options.boot_id_sticks = true;
    SimulatedNode& stuck = add_node(stuck_options);
    // Cordoned by an administrator before the agent came: it stays cordoned.
    SimulatedNode& cordoned = add_node({"cordoned", "cordoned-1", "1.0", false});
    cluster.patch_merge("nodes", "", "cordoned-1", R"({"spec":{"unschedulable":true}})");
    // Marked back to idle by an administrator while its drain waits on a budget.
    SimulatedNode& reset = add_node({"reset", "reset-1", "1.0", false});
    add_running_pod(cluster, "reset", "db-0", "reset-1", "db");
    cluster.create("poddisruptionbudgets", "reset",
                   R"({"apiVersion":"policy/v1","kind":"PodDisruptionBudget","metadata":{"name":"db"},)"
                   R"("spec":{"minAvailable":1,"selector":{"matchLabels":{"app":"db"}}}})");
    for (SimulatedNode* node : kubelet()) {
        node->start();
        cluster.create("nodeoss", node->options().namespace_name, nodeos_json("os", "update", "2.0", 1, good()));
    }
    const auto operator_process = start_operator();

    ASSERT_TRUE(wait_until(30s, [&] { return node_state(cluster, "reset", "reset-1").phase == "Draining"; }, kubelet()))
        << reset.log();
    cluster.patch_merge("nodeinstances", "reset", "reset-1", R"({"spec":{"status":"idle"}})");

    struct Row {
        SimulatedNode* node;
        std::string status;
        std::string phase_start;
        bool stays_cordoned;
    };
    const std::vector<Row> rows{
        {&blocked, "updating", "Failed: drain timed out after 3s: 1 pod left (blocked/db-0), held by budget: ", false},
        {&stuck, "updating", "Failed: the node did not come back Ready with a new boot ID", false},
        {&cordoned, "idle", "Idle: 2.0", true},
        {&reset, "idle", "Idle: 1.0", false},
    };
    for (const Row& row : rows) {
        const std::string& name = row.node->options().name;
        SCOPED_TRACE(name);
        const std::string& ns = row.node->options().namespace_name;
        NodeState state;
        const bool reached = wait_until(30s, [&] {
            state = node_state(cluster, ns, name);
            return state.status == row.status && state.phase.starts_with(row.phase_start) &&
                   // A held node keeps its record; a node set idle has forgotten its work.
                   std::filesystem::exists(row.node->state_dir() / "work.json") == (row.status == "updating") &&
                   node_facts(cluster, name).unschedulable == row.stays_cordoned;
        }, kubelet());
        EXPECT_TRUE(reached) << state.status << " \"" << state.phase << "\"\n" << row.node->log();
        EXPECT_FALSE(node_facts(cluster, name).annotated);
    }
    EXPECT_NE(node_state(cluster, "blocked", "blocked-1").phase.find("The disruption budget db needs 1 healthy pods"),
              std::string::npos)
        << "names the budget that held the pod";
    EXPECT_EQ(node_state(cluster, "reset", "reset-1").version, "1.0") << "no report of work done";
    EXPECT_EQ(node_state(cluster, "reset", "reset-1").upcount, 0);
    EXPECT_EQ(stuck.reboots(), 1);
}

// The cordon is applied but its answer is lost, and the patch sent again is refused: the attempt
// fails without the agent ever hearing that its cordon took. The intent it recorded before the
// patch still has it undone, and the release that follows leaves neither cordon nor annotation
// (which would make a later cordon of an administrator's look like the agent's).
TEST_F(AgentDrain, a_cordon_whose_answer_was_lost_is_undone_when_the_attempt_fails) {
    SimulatedNode& node = add_node({"lost", "lost-1", "1.0", false, {}, {"--max-attempts", "1"}});
    cluster.add_fault(R"([{"method":"PATCH","path":"/api/v1/nodes/lost-1","match":"exact","action":"reset","after_bytes":0},)"
                      R"({"method":"PATCH","path":"/api/v1/nodes/lost-1","match":"exact","status":403,"code":403,)"
                      R"("reason":"Forbidden","message":"nodes \"lost-1\" is forbidden"}])");
    node.start();
    cluster.create("nodeoss", "lost", nodeos_json("os", "update", "2.0", 1, good()));
    const auto operator_process = start_operator();

    NodeState state;
    ASSERT_TRUE(wait_until(30s, [&] {
        state = node_state(cluster, "lost", "lost-1");
        return state.phase.starts_with("Failed: cannot cordon the Node");
    }, kubelet())) << state.phase << "\n" << node.log();
    const std::vector<bool> states = unschedulable_history("lost-1");
    EXPECT_NE(std::find(states.begin(), states.end(), true), states.end()) << "the lost cordon was applied";
    cluster.patch_merge("nodeinstances", "lost", "lost-1", R"({"spec":{"status":"idle"}})");
    const bool released = wait_until(20s, [&] {
        const NodeFacts facts = node_facts(cluster, "lost-1");
        return !facts.unschedulable && !facts.annotated && !std::filesystem::exists(node.state_dir() / "work.json");
    }, kubelet());
    EXPECT_TRUE(released) << node.log();
    EXPECT_TRUE(node.installs().empty());
}

}  // namespace
}  // namespace agent_test
