// nodeos-agent ended with SIGKILL right after it recorded each step, then started again as the
// kubelet would: the node still ends idle at the target, and the installer ran once for every
// attempt that succeeded.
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

TEST(AgentRestart, a_kill_after_any_recorded_step_resumes_to_the_target) {
    testcluster::TestCluster cluster = testcluster::TestCluster::start();
    const auto& pki = download::testing::TestPki::shared();
    auto server = download::testing::ArtefactServer::start(server_options(pki.server));
    ASSERT_TRUE(server) << server.error();
    const std::string image = image_bytes(1 << 20, 5);
    (*server)->serve_bytes("/os.img", image);
    const std::string hash = sha256_hex(image);

    struct Row {
        std::string step;
        bool reboot_hook;
        bool drain;
        long upcount;  // failed attempts on the way
        std::size_t installs;
    };
    const std::vector<Row> rows{
        {"started", false, false, 0, 1},
        {"downloaded", false, false, 0, 1},
        {"installed", false, false, 0, 1},
        {"staged", false, false, 0, 1},
        {"started", true, false, 0, 1},
        {"downloaded", true, false, 0, 1},
        {"installed", true, false, 0, 1},
        // "staged" is recorded before the reboot hook runs; a start after it finds the boot ID it
        // recorded, so the reboot has not happened: it runs the hook, and no attempt is lost.
        {"staged", true, false, 0, 1},
        {"cordoned", false, true, 0, 1},
        {"drained", false, true, 0, 1},
        {"installed", false, true, 0, 1},
        {"uncordoned", false, true, 0, 1},
        {"staged", false, true, 0, 1},
        {"installed", true, true, 0, 1},
        {"cordoned", true, true, 0, 1},
        {"drained", true, true, 0, 1},
        {"staged", true, true, 0, 1},
        {"ready", true, true, 0, 1},
        {"uncordoned", true, true, 0, 1},
    };
    std::vector<std::unique_ptr<SimulatedNode>> nodes;
    std::vector<SimulatedNode*> kubelet;
    for (const Row& row : rows) {
        const std::string name = row.step + (row.reboot_hook ? "-reboot" : "") + (row.drain ? "-drain" : "");
        NodeOptions options{name, name};
        options.reboot_hook = row.reboot_hook;
        options.drain = row.drain;
        nodes.push_back(std::make_unique<SimulatedNode>(cluster, options));
        kubelet.push_back(nodes.back().get());
        nodes.back()->start({{"NODEOS_AGENT_TEST_KILL_AFTER", row.step}});
        cluster.create("nodeoss", options.namespace_name,
                       nodeos_json("os", "update", "2.0", 1, {(*server)->url("/os.img"), hash, pki.ca.certificate}));
    }
    testcluster::OperatorProcess operator_process(testcluster::TestCluster::binary_path("nodeos-operator"),
                                                  operator_environment(cluster), cluster.work_dir());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        SimulatedNode& node = *nodes[index];
        const std::string ns = node.options().namespace_name;
        SCOPED_TRACE(ns);
        NodeState state;
        const bool done = wait_until(60s, [&] {
            state = node_state(cluster, ns, ns);
            return state.status == "idle" && state.version == "2.0";
        }, kubelet);
        EXPECT_TRUE(done) << state.status << " " << state.version << " \"" << state.phase << "\"\n" << node.log();
        EXPECT_NE(node.log().find("stopping with SIGKILL after recording step " + row.step), std::string::npos) << node.log();
        EXPECT_EQ(state.upcount, row.upcount);
        EXPECT_EQ(node.installs().size(), row.installs);
        EXPECT_GE(node.starts(), row.reboot_hook ? 3 : 2);
        EXPECT_EQ(node.runs(), "2.0");
        if (row.drain) {
            const NodeFacts facts = node_facts(cluster, ns);
            EXPECT_FALSE(facts.unschedulable || facts.annotated) << "uncordoned";
        }
    }
}

}  // namespace
}  // namespace agent_test
