// How nodeos-agent ends when things go wrong, each case in a namespace of its own with the
// operator marking: downloads that cannot be trusted or completed, NodeOS objects that cannot
// work, installers and boots that fail, the maintenance window, a failed node that holds its slot
// and is released when a rollback appears, an administrator who takes the mark back, and a mark
// whose image cannot be chosen.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>
#include <memory>

#include <fmt/format.h>

#include "download_testing/artefact_server.hpp"
#include "download_testing/test_pki.hpp"
#include "support/simulated_node.hpp"
#include "testcluster/operator_process.hpp"

namespace agent_test {
namespace {

using namespace std::chrono_literals;
using download::testing::ArtefactServer;
using download::testing::TestPki;

// "HH:MM-HH:MM" daily, starting `from` minutes from now (UTC) and `length` minutes long.
std::string window_from_now(int from, int length) {
    const std::time_t now = std::time(nullptr);
    auto clock_text = [](std::time_t at) {
        std::tm parts{};
        ::gmtime_r(&at, &parts);
        return fmt::format("{:02}:{:02}", parts.tm_hour, parts.tm_min);
    };
    return clock_text(now + from * 60) + "-" + clock_text(now + (from + length) * 60);
}

class AgentFailures : public ::testing::Test {
protected:
    void SetUp() override {
        auto plain = ArtefactServer::start(server_options(pki.server));
        auto mutual = ArtefactServer::start(server_options(pki.server, pki.ca.certificate));
        auto expired = ArtefactServer::start(server_options(pki.expired_server));
        ASSERT_TRUE(plain && mutual && expired);
        plain_ = std::move(*plain);
        mutual_ = std::move(*mutual);
        expired_ = std::move(*expired);
        for (ArtefactServer* server : {plain_.get(), mutual_.get(), expired_.get()}) server->serve_bytes("/os.img", image);
        plain_->serve_bytes("/cut.img", image);
        plain_->cut_once_after("/cut.img", 1 << 20);
    }

    ImageSource good(ArtefactServer& server, std::string path = "/os.img") const {
        return {server.url(path), "sha256:" + sha256_hex(image), pki.ca.certificate, "", ""};
    }

    SimulatedNode& add_node(NodeOptions options) {
        nodes_.push_back(std::make_unique<SimulatedNode>(cluster, std::move(options)));
        return *nodes_.back();
    }

    std::unique_ptr<testcluster::OperatorProcess> start_operator() {
        return std::make_unique<testcluster::OperatorProcess>(testcluster::TestCluster::binary_path("nodeos-operator"),
                                                              operator_environment(cluster), cluster.work_dir());
    }

    bool registered(const SimulatedNode& node) {
        return wait_until(20s, [&] { return node_state(cluster, node.options().namespace_name, node.options().name).exists; });
    }

    const TestPki& pki = TestPki::shared();
    const std::string image = image_bytes(3 << 20, 11);
    testcluster::TestCluster cluster = testcluster::TestCluster::start();
    std::unique_ptr<ArtefactServer> plain_, mutual_, expired_;
    std::vector<std::unique_ptr<SimulatedNode>> nodes_;
};

// Where each case ends. All run at once, each in its own namespace.
TEST_F(AgentFailures, each_case_ends_in_its_stated_state) {
    const std::string hash = sha256_hex(image);
    const std::string fails_once = R"(
if [ ! -f "$NODE_DIR/failed-once" ]; then touch "$NODE_DIR/failed-once"; echo "disk busy" >&2; exit 1; fi
echo "$NODEOS_VERSION" >> "$NODE_DIR/installs.log"
echo "VERSION_ID=$NODEOS_VERSION" > "$NODE_DIR/os-release"
)";
    const std::string never_boots_new = R"(
echo "$NODEOS_VERSION" >> "$NODE_DIR/installs.log"
)";
    ImageSource client_key_given = good(*mutual_);
    client_key_given.clientcert = pki.client.certificate;
    client_key_given.clientkey = pki.client.key;
    struct Row {
        std::string name;  // also the namespace
        ImageSource image;
        NodeState expected;       // status, version, upcount and the phase's beginning
        std::string phase_mentions = {};
        std::size_t installs = 0;
        std::string installer_body = {};
        std::vector<std::string> arguments = {};
        std::string health_body = {};
    };
    const auto held = [](long upcount, std::string phase) { return NodeState{true, "updating", "1.0", "2.0", upcount, std::move(phase)}; };
    const NodeState done{true, "idle", "2.0", "2.0", 0, "Idle: 2.0"};
    std::vector<Row> rows{
        {"checksum-mismatch", {plain_->url("/os.img"), std::string(64, 'a'), pki.ca.certificate},
         held(2, "Failed: download: "), "SHA-256"},
        {"wrong-ca", {plain_->url("/os.img"), hash, pki.other_ca.certificate}, held(2, "Failed: download: "), "not trusted"},
        {"no-client-certificate", good(*mutual_), held(2, "Failed: download: "), "client certificate"},
        {"client-certificate", client_key_given, done, "", 1},
        {"expired-server-certificate", good(*expired_), held(2, "Failed: download: "), "expired"},
        {"cut-download-resumes", good(*plain_, "/cut.img"), done, "", 1},
        {"installer-fails-once", good(*plain_), {true, "idle", "2.0", "2.0", 1, "Idle: 2.0"}, "", 1, fails_once},
        {"boot-never-at-target", good(*plain_), held(2, "Failed: the node runs 1.0 after the boot, not 2.0"), "", 2,
         never_boots_new},
        {"window-closed", good(*plain_), held(0, "Waiting: maintenance window "), ", opens ", 0, {},
         {"--window", window_from_now(120, 60)}},
        {"window-open", good(*plain_), done, "", 1, {}, {"--window", window_from_now(-30, 60)}},
        {"http-url", {"http://127.0.0.1:1/os.img", hash}, held(1, "Failed: NodeOS os: "), "https"},
        {"malformed-url", {"https://", hash}, held(1, "Failed: NodeOS os: "), "host"},
        {"checksum-wrong-length", {plain_->url("/os.img"), "sha256:abc"}, held(1, "Failed: NodeOS os: checksum "),
         "3 characters"},
        {"checksum-not-hex", {plain_->url("/os.img"), std::string(64, 'g')}, held(1, "Failed: NodeOS os: checksum "),
         "not hexadecimal"},
        {"checksum-without-url", {"", hash}, held(1, "Failed: NodeOS os has a checksum but no downloadurl")},
        {"cacert-not-pem", {plain_->url("/os.img"), hash, "not a certificate"}, held(1, "Failed: NodeOS os: "), "PEM"},
        {"clientcert-without-clientkey", {plain_->url("/os.img"), hash, pki.ca.certificate, pki.client.certificate},
         held(1, "Failed: NodeOS os: "), "clientkey"},
        {"no-image", {"", ""}, done, "", 1},
        // A pre-signed URL carries its credential in the query: it shows nowhere.
        {"signed-url", {plain_->url("/missing.img?X-Amz-Signature=s3cr3t"), hash, pki.ca.certificate},
         held(2, "Failed: download: "), "/missing.img answered 404"},
        // At 2.0 after the first attempt, the second one only checks; the node says it runs 2.0.
        {"never-healthy", good(*plain_), {true, "updating", "2.0", "2.0", 2, "Failed: never healthy within 1s: "},
         "health exited with status 3: still starting", 1, {}, {"--health-timeout", "1s"},
         "echo still starting\nexit 3\n"},
    };
    for (Row& row : rows) {
        NodeOptions options{row.name, "node-1"};
        options.installer_body = row.installer_body;
        options.health_body = row.health_body;
        options.extra_arguments = {"--max-attempts", "2", "--download-attempts", "2"};
        options.extra_arguments.insert(options.extra_arguments.end(), row.arguments.begin(), row.arguments.end());
        add_node(options).start();
    }
    for (const auto& node : nodes_) ASSERT_TRUE(registered(*node)) << node->log();
    for (const Row& row : rows) cluster.create("nodeoss", row.name, nodeos_json("os", "update", "2.0", 1, row.image));
    const auto operator_process = start_operator();

    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        SimulatedNode& node = *nodes_[index];
        SCOPED_TRACE(row.name);
        NodeState state;
        const bool reached = wait_until(60s, [&] {
            state = node_state(cluster, row.name, "node-1");
            return state.status == row.expected.status && state.version == row.expected.version &&
                   state.upcount == row.expected.upcount && state.phase.starts_with(row.expected.phase) &&
                   state.phase.find(row.phase_mentions) != std::string::npos;
        });
        EXPECT_TRUE(reached) << "status " << state.status << ", version " << state.version << ", upcount "
                             << state.upcount << ", phase \"" << state.phase << "\"\n" << node.log();
        EXPECT_EQ(node.installs().size(), row.installs);
        if (row.expected.status == "idle") {
            EXPECT_EQ(node.installs().back().find("update 2.0"), row.installer_body.empty() ? 0u : std::string::npos);
        }
        // The client key never leaves memory: not in the log, not in the state folder.
        const std::string key_line = pki.client.key.substr(pki.client.key.find('\n') + 1, 40);
        EXPECT_EQ(node.log().find(key_line), std::string::npos);
        EXPECT_EQ(node.log().find("s3cr3t"), std::string::npos);
        EXPECT_EQ(state.phase.find("s3cr3t"), std::string::npos);
        for (const auto& file : std::filesystem::directory_iterator(node.state_dir())) {
            std::ifstream stream(file.path());
            const std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
            EXPECT_EQ(content.find(key_line), std::string::npos) << file.path();
        }
    }
    // The cut transfer was resumed where it stopped, not fetched again from the start.
    bool resumed = false;
    for (const auto& request : plain_->requests()) resumed |= request.target == "/cut.img" && request.range.starts_with("bytes=");
    EXPECT_TRUE(resumed);
    EXPECT_FALSE(operator_process->wait_for_exit(0ms)) << "the operator runs on";
}

// A failed node keeps its mark and so its slot: the operator marks no other node. When a rollback
// NodeOS appears, the agent releases its node at once, and the operator goes on without exiting.
TEST_F(AgentFailures, a_failed_node_holds_its_slot_until_a_rollback_appears_and_releases_it) {
    const std::string never_boots_new = "echo \"$NODEOS_VERSION\" >> \"$NODE_DIR/installs.log\"\n";
    SimulatedNode& first = add_node({"held", "node-1", "1.0", false, never_boots_new, {"--max-attempts", "2"}});
    SimulatedNode& second = add_node({"held", "node-2", "1.0", false, never_boots_new, {"--max-attempts", "2"}});
    first.start();
    second.start();
    ASSERT_TRUE(registered(first) && registered(second));
    cluster.create("nodeoss", "held", nodeos_json("os", "update", "2.0", 1, good(*plain_)));
    const auto operator_process = start_operator();

    ASSERT_TRUE(wait_until(60s, [&] { return node_state(cluster, "held", "node-1").phase.starts_with("Failed: "); }))
        << first.log();
    std::this_thread::sleep_for(4s);  // more than one operator run
    const NodeState held = node_state(cluster, "held", "node-1");
    EXPECT_EQ(held.status, "updating");
    EXPECT_EQ(held.upcount, 2);
    const NodeState waiting = node_state(cluster, "held", "node-2");
    EXPECT_EQ(waiting.status, "idle") << "the failed node holds the only slot";
    EXPECT_EQ(waiting.upversion, "1.0");

    cluster.patch_merge("nodeoss", "held", "os",
                        R"({"spec":{"opstype":"rollback","osversion":"1.0","downloadurl":"","checksum":""}})");
    ASSERT_TRUE(wait_until(10s, [&] { return node_state(cluster, "held", "node-1").status == "idle"; })) << first.log();
    // The phase that says why follows the release's own write.
    const bool released = wait_until(5s, [&] {
        for (const auto& entry : cluster.history()) {
            if (entry.name == "node-1" &&
                entry.object_json.find("\"phase\":\"Released: rollback NodeOS os appeared") != std::string::npos) {
                return true;
            }
        }
        return false;
    });
    EXPECT_TRUE(released) << first.log();
    // Released at 1.0, the node is marked for the rollback to 1.0, and done with it at once.
    EXPECT_TRUE(wait_until(15s, [&] {
        const NodeState state = node_state(cluster, "held", "node-1");
        return state.upversion == "1.0" && state.status == "idle" && state.phase == "Idle: 1.0";
    })) << first.log();
    EXPECT_EQ(node_state(cluster, "held", "node-1").version, "1.0");
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(operator_process->wait_for_exit(0ms)) << "the operator never saw both operations beside idle nodes";
}

// An administrator sets the node idle while the installer runs: the agent finishes the step, then
// stops, reports nothing and forgets the work.
TEST_F(AgentFailures, an_administrator_who_takes_the_mark_back_stops_the_work_at_the_next_step) {
    const std::string slow_installer = "sleep 3\necho \"$NODEOS_VERSION\" >> \"$NODE_DIR/installs.log\"\n";
    SimulatedNode& node = add_node({"reset", "node-1", "1.0", false, slow_installer});
    node.start();
    ASSERT_TRUE(registered(node));
    cluster.create("nodeoss", "reset", nodeos_json("os", "update", "2.0", 1, good(*plain_)));
    const auto operator_process = start_operator();
    ASSERT_TRUE(wait_until(30s, [&] { return node_state(cluster, "reset", "node-1").phase == "Installing 2.0"; })) << node.log();
    cluster.patch_merge("nodeinstances", "reset", "node-1", R"({"spec":{"status":"idle"}})");
    ASSERT_TRUE(wait_until(10s, [&] { return node.installs().size() == 1; }));
    ASSERT_TRUE(wait_until(5s, [&] { return !std::filesystem::exists(node.state_dir() / "work.json"); })) << node.log();
    std::this_thread::sleep_for(4s);
    const NodeState state = node_state(cluster, "reset", "node-1");
    EXPECT_EQ(state.status, "idle");
    EXPECT_EQ(state.version, "1.0") << "no report of work done";
    EXPECT_EQ(state.upcount, 0);
    EXPECT_EQ(node.installs().size(), 1u);
    EXPECT_NE(node.log().find("is no longer asked for"), std::string::npos) << node.log();
}

// A mark whose image cannot be chosen waits, spending no attempt, until the NodeOS objects say
// which one it is.
TEST_F(AgentFailures, a_mark_without_exactly_one_matching_nodeos_waits_without_spending_an_attempt) {
    SimulatedNode& missing = add_node({"missing", "node-1"});
    SimulatedNode& twice = add_node({"twice", "node-1"});
    missing.start();
    twice.start();
    ASSERT_TRUE(registered(missing) && registered(twice));
    // Marked by hand for a version no NodeOS names; the operator has nothing to do there.
    cluster.patch_merge("nodeinstances", "missing", "node-1", R"({"spec":{"status":"updating","upversion":"3.0","upcount":0}})");
    cluster.create("nodeoss", "twice", nodeos_json("a", "update", "2.0", 1, good(*plain_)));
    cluster.create("nodeoss", "twice", nodeos_json("b", "update", "2.0", 1, good(*plain_)));
    const auto operator_process = start_operator();

    EXPECT_TRUE(wait_until(20s, [&] {
        return node_state(cluster, "missing", "node-1").phase == "Waiting: no NodeOS with opstype update and osversion 3.0";
    })) << missing.log();
    EXPECT_TRUE(wait_until(20s, [&] {
        return node_state(cluster, "twice", "node-1").phase == "Waiting: 2 NodeOS match opstype update and osversion 2.0 (a, b)";
    })) << twice.log();
    EXPECT_EQ(node_state(cluster, "missing", "node-1").upcount, 0);
    EXPECT_EQ(node_state(cluster, "twice", "node-1").upcount, 0);

    ImageSource three = good(*plain_);
    cluster.create("nodeoss", "missing", nodeos_json("os", "update", "3.0", 1, three));
    cluster.remove("nodeoss", "twice", "b");
    for (const char* ns : {"missing", "twice"}) {
        SCOPED_TRACE(ns);
        EXPECT_TRUE(wait_until(30s, [&] {
            const NodeState state = node_state(cluster, ns, "node-1");
            return state.status == "idle" && state.version == state.upversion && state.upcount == 0;
        }));
    }
}

}  // namespace
}  // namespace agent_test
