// A whole rollout with real parts: the operator marks, nodeos-agent processes do the work on their
// simulated nodes, the image comes from an HTTPS artefact server checked against its CA, and two of
// the nodes reboot (their agents are ended and started again, as a kubelet would).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <boost/json.hpp>

#include "download_testing/artefact_server.hpp"
#include "download_testing/test_pki.hpp"
#include "support/simulated_node.hpp"
#include "testcluster/operator_process.hpp"

namespace agent_test {
namespace {

using namespace std::chrono_literals;

// The phase of a node object, or an empty string when status or phase is absent or has another
// type, as before the first report. The value itself must be an object, since as_object throws
// otherwise.
std::string phase_of(const boost::json::value& object) {
    const auto* status = object.as_object().if_contains("status");
    if (status == nullptr || !status->is_object()) return "";
    const auto* phase = status->as_object().if_contains("phase");
    return phase != nullptr && phase->is_string() ? std::string(phase->as_string()) : "";
}

TEST(AgentRollout, every_node_ends_idle_at_the_target_having_installed_the_verified_image_once) {
    // Declared first so that it is destroyed last: the server, the nodes and the operator,
    // declared after it, are gone before the cluster goes.
    testcluster::TestCluster cluster = testcluster::TestCluster::start();
    const auto& pki = download::testing::TestPki::shared();
    auto server = download::testing::ArtefactServer::start(server_options(pki.server));
    ASSERT_TRUE(server) << server.error();
    const std::string image = image_bytes(3 << 20, 7);
    (*server)->serve_bytes("/images/os-2.0.img", image);

    std::vector<std::unique_ptr<SimulatedNode>> nodes;
    // Plain pointers for the wait that plays the kubelet; `nodes` keeps ownership. They stay valid
    // while that vector grows, because only the unique_ptrs move, not the nodes.
    std::vector<SimulatedNode*> kubelet;
    for (int index = 1; index <= 4; ++index) {
        NodeOptions options{"prod", "node-" + std::to_string(index)};
        // Nodes 2 and 4 get the reboot hook, 1 and 3 do not; the counts of reboots and starts
        // below follow from this.
        options.reboot_hook = index % 2 == 0;
        // One node tells its version through a command; one turns healthy only at the third try.
        options.version_command = index == 3;
        if (index == 4) {
            // Each run adds a line and then counts them: runs one and two see 1 and 2, print "not
            // yet" and fail, and run three sees 3 and succeeds.
            options.health_body = "echo try >> \"$NODE_DIR/health.log\"\n"
                                  "[ \"$(wc -l < \"$NODE_DIR/health.log\")\" -ge 3 ] || { echo \"not yet\"; exit 1; }\n";
        }
        nodes.push_back(std::make_unique<SimulatedNode>(cluster, options));
        kubelet.push_back(nodes.back().get());
        nodes.back()->start();
    }
    // Reads every node's state afresh on each call and stops at the first node that does not fit,
    // so a poll sees current values.
    const auto all = [&](const std::function<bool(const NodeState&)>& holds) {
        return std::all_of(nodes.begin(), nodes.end(), [&](const auto& node) {
            return holds(node_state(cluster, "prod", node->options().name));
        });
    };
    // All nodes must have reported 1.0 before there is anything to roll out. This also puts "Idle:
    // 1.0" into the history, where the phase checks at the end expect it first.
    ASSERT_TRUE(wait_until(20s, [&] {
        return all([](const NodeState& s) { return s.status == "idle" && s.version == "1.0" && s.phase == "Idle: 1.0"; });
    })) << nodes[0]->log();

    // The hash carries the "sha256:" prefix here, while the host-root test passes the bare digits,
    // so both spellings are exercised.
    cluster.create("nodeoss", "prod",
                   nodeos_json("web", "update", "2.0", 2,
                               {(*server)->url("/images/os-2.0.img"), "sha256:" + sha256_hex(image), pki.ca.certificate}));
    testcluster::OperatorProcess operator_process(testcluster::TestCluster::binary_path("nodeos-operator"),
                                                  operator_environment(cluster), cluster.work_dir());
    // The result is kept, not asserted, so that after a timeout the loop below still runs and adds
    // the log of each node. The nodes are passed along because two of them need their agents
    // started again.
    const bool done = wait_until(120s, [&] {
        return all([](const NodeState& s) { return s.status == "idle" && s.version == "2.0"; });
    }, kubelet);
    for (const auto& node : nodes) {
        SCOPED_TRACE(node->options().name);
        if (!done) ADD_FAILURE() << node->log();
        const NodeState state = node_state(cluster, "prod", node->options().name);
        EXPECT_EQ(state.phase, "Idle: 2.0");
        EXPECT_EQ(state.upversion, "2.0");
        EXPECT_EQ(state.upcount, 0);
        EXPECT_EQ(node->runs(), "2.0");
        const std::string hash = sha256_hex(image);
        // Comparing the whole list catches a second installer run as well as a wrong hash in the
        // one expected line.
        EXPECT_EQ(node->installs(), std::vector<std::string>{"update 2.0 " + hash + " " + hash});
        EXPECT_EQ(node->reboots(), node->options().reboot_hook ? 1 : 0);
        // Exact counts: a node with a reboot starts twice, any other once, so an agent that died
        // and was restarted in between would fail here.
        EXPECT_EQ(node->starts(), node->options().reboot_hook ? 2 : 1);
        EXPECT_FALSE(std::filesystem::exists(node->state_dir() / "work.json"));
        if (!node->options().health_body.empty()) {
            EXPECT_NE(node->log().find("health: not yet"), std::string::npos) << "the health hook was retried";
        }
        EXPECT_FALSE(std::filesystem::exists(node->state_dir() / "image"));
    }
    // A zero wait only asks whether the operator has ended by now.
    EXPECT_FALSE(operator_process.wait_for_exit(0ms)) << "the operator runs on";

    // From the server's history: never more than `concurrent` nodes in work, and the phases each
    // node went through, in order.
    std::map<std::string, std::string> status_of;
    std::map<std::string, std::vector<std::string>> phases_of;
    std::size_t most_in_work = 0;
    for (const auto& entry : cluster.history()) {
        if (entry.resource != "nodeinstances" || entry.type == "DELETED") continue;
        const boost::json::value object = boost::json::parse(entry.object_json);
        // Replays the history in order: the map holds each node's latest status as of this entry,
        // so counting "updating" after each one gives the nodes in work at that moment. If node-1
        // and node-2 are updating the count is 2; node-1 turning idle makes it 1, and node-3
        // starting makes it 2 again.
        status_of[entry.name] = std::string(object.at("spec").at("status").as_string());
        most_in_work = std::max<std::size_t>(
            most_in_work, std::count_if(status_of.begin(), status_of.end(), [](const auto& s) { return s.second == "updating"; }));
        std::vector<std::string>& phases = phases_of[entry.name];
        const std::string phase = phase_of(object);
        // Repeats in a row count once, since an object can change without its phase changing. A
        // phase that comes back after another one is recorded again.
        if (!phase.empty() && (phases.empty() || phases.back() != phase)) phases.push_back(phase);
    }
    // Equality, not just an upper limit: with four nodes to update, the rollout must also have had
    // two in work at once.
    EXPECT_EQ(most_in_work, 2u);
    // True when the expected phases occur in this order, with others allowed in between. Each
    // search goes on from the last match, so "Installing 2.0" found only before "Downloading 2.0"
    // gives false. Matching by prefix lets a phase carry more text after the version.
    const auto went_through = [](const std::vector<std::string>& phases, const std::vector<std::string>& expected) {
        auto position = phases.begin();
        for (const std::string& wanted : expected) {
            position = std::find_if(position, phases.end(), [&](const std::string& p) { return p.starts_with(wanted); });
            if (position == phases.end()) return false;
        }
        return true;
    };
    // node-1 has no reboot hook and node-2 has one, so together they cover both paths. A node
    // without history would get an empty list here and fail.
    EXPECT_TRUE(went_through(phases_of["node-1"], {"Idle: 1.0", "Downloading 2.0", "Installing 2.0", "Checking 2.0",
                                                   "Idle: 2.0"}))
        << boost::json::serialize(boost::json::value_from(phases_of["node-1"]));
    EXPECT_TRUE(went_through(phases_of["node-2"], {"Idle: 1.0", "Downloading 2.0", "Installing 2.0",
                                                   "Rebooting into 2.0", "Checking 2.0", "Idle: 2.0"}))
        << boost::json::serialize(boost::json::value_from(phases_of["node-2"]));
}

// With --host-root the hooks and the version command run below the host's root and see the image
// at its path there; the version file is read below it.
TEST(AgentRollout, hooks_run_below_the_host_root_and_see_the_image_there) {
    testcluster::TestCluster cluster = testcluster::TestCluster::start();
    const auto& pki = download::testing::TestPki::shared();
    auto server = download::testing::ArtefactServer::start(server_options(pki.server));
    ASSERT_TRUE(server) << server.error();
    const std::string image = image_bytes(1 << 20, 9);
    (*server)->serve_bytes("/os.img", image);

    // Both nodes work below a host root and differ only in how they tell their version: one
    // through the file, the other through the command.
    NodeOptions by_file{"hosted", "file-node"};
    by_file.host_root = true;
    NodeOptions by_command{"hosted", "command-node"};
    by_command.host_root = true;
    by_command.version_command = true;
    SimulatedNode file_node(cluster, by_file);
    SimulatedNode command_node(cluster, by_command);
    file_node.start();
    command_node.start();
    cluster.create("nodeoss", "hosted",
                   nodeos_json("os", "update", "2.0", 2, {(*server)->url("/os.img"), sha256_hex(image), pki.ca.certificate}));
    testcluster::OperatorProcess operator_process(testcluster::TestCluster::binary_path("nodeos-operator"),
                                                  operator_environment(cluster), cluster.work_dir());
    for (SimulatedNode* node : {&file_node, &command_node}) {
        SCOPED_TRACE(node->options().name);
        // No nodes are passed to this wait, as neither was given a reboot hook and no agent has to
        // be started again.
        EXPECT_TRUE(wait_until(30s, [&] {
            const NodeState state = node_state(cluster, "hosted", node->options().name);
            return state.status == "idle" && state.version == "2.0";
        })) << node->log();
        // The path is the one seen from below the host's root. The node's real folder on the test
        // machine showing up here would mean the hook got a path it could not open there.
        EXPECT_EQ(node->installs(), std::vector<std::string>{"update 2.0 /var/lib/nodeos-agent/image"});
        EXPECT_EQ(node->runs(), "2.0");
    }
}

}  // namespace
}  // namespace agent_test
