// A node for the agent's integration tests: a folder that stands for the node's disk (its
// os-release, a standby slot, a log of what was installed and of each reboot), the hooks an
// administrator would give (small shell scripts), and a real nodeos-agent process for it against
// the test API server. A reboot hook ends the agent with SIGKILL, as a reboot would; the test then
// plays the kubelet and starts it again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "download_testing/artefact_server.hpp"
#include "download_testing/test_pki.hpp"
#include "testcluster/test_cluster.hpp"

namespace agent_test {

struct NodeOptions {
    std::string namespace_name;
    std::string name;
    std::string version = "1.0";  // what the node runs at first
    bool reboot_hook = false;
    // Replaces the installer's script body (after "#!/bin/sh"); empty: the default installer, which
    // logs what it got and stages the version (into the standby slot with a reboot hook, else at once).
    std::string installer_body = {};
    std::vector<std::string> extra_arguments = {};  // e.g. {"--max-attempts", "2"}
    // With drain: a Node of the node's name is made in the server (Ready, boot ID "boot-1"), the
    // agent drains, and each restart after a reboot gives the Node a new boot ID, as a kubelet
    // that comes up again does, unless `boot_id_sticks`.
    bool drain = false;
    bool boot_id_sticks = false;
    // The node's version from a version command (which prints VERSION_ID) instead of the file.
    bool version_command = false;
    // A health hook with this body (after "#!/bin/sh"), run every 200 ms until it passes.
    std::string health_body = {};
    // The node's files below a root folder of their own (a shell and its libraries copied in),
    // given to the agent as --host-root: the hooks run in it and see only it. The default
    // installer then uses shell builtins only and logs the image path it was given.
    bool host_root = false;
};

class SimulatedNode {
public:
    SimulatedNode(testcluster::TestCluster& cluster, NodeOptions options);
    ~SimulatedNode();
    SimulatedNode(const SimulatedNode&) = delete;
    SimulatedNode& operator=(const SimulatedNode&) = delete;

    // Starts the agent. `environment` is added to this start, and to the restarts after it until
    // the agent has stopped itself as NODEOS_AGENT_TEST_KILL_AFTER asks (a reboot on the way there
    // must not lose it).
    void start(const std::map<std::string, std::string>& environment = {});
    void kill();
    // Whether the agent runs; reaps it when it has ended.
    bool running();
    // As the kubelet would: starts the agent again when it has ended. True when it did.
    bool restart_if_ended();
    int starts() const { return starts_; }
    // The exit status of the last run that ended (128 + signal), none while it runs.
    std::optional<int> last_exit() const { return last_exit_; }

    const NodeOptions& options() const { return options_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path state_dir() const;
    // The node's root: its own folder, or the host root below it.
    std::filesystem::path root() const { return options_.host_root ? dir_ / "root" : dir_; }
    std::string log() const;
    // One line per installer run: "<operation> <version> <sha256 of the image or none> <NODEOS_CHECKSUM>".
    std::vector<std::string> installs() const;
    int reboots() const;
    std::string runs() const;  // VERSION_ID of its os-release

private:
    // Where a hook's file is, and how the agent is told its path.
    std::filesystem::path hook_file(const std::string& name) const;
    std::string hook_argument(const std::string& name) const;

    testcluster::TestCluster& cluster_;
    NodeOptions options_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int boots_ = 1;
    std::map<std::string, std::string> until_stopped_;
    int starts_ = 0;
    std::optional<int> last_exit_;
};

// The parts of a NodeInstance a test looks at.
struct NodeState {
    bool exists = false;
    std::string status;
    std::string version;
    std::string upversion;
    long upcount = 0;
    std::string phase;
};
NodeState node_state(testcluster::TestCluster& cluster, const std::string& namespace_name, const std::string& name);

struct ImageSource {
    std::string url = {};
    std::string checksum = {};
    std::string cacert = {};
    std::string clientcert = {};
    std::string clientkey = {};
};

// The artefact server's options for a certificate and key, and the CA of the client certificates
// it demands (none: it demands none).
download::testing::ArtefactServerOptions server_options(const download::testing::PemPair& identity,
                                                        const std::string& client_ca = "");
std::string nodeos_json(const std::string& name, const std::string& opstype, const std::string& osversion,
                        int concurrent, const ImageSource& image);

// A pod of `node` owned by a ReplicaSet, labelled app=<app>, Running and Ready.
void add_running_pod(testcluster::TestCluster& cluster, const std::string& namespace_name, const std::string& name,
                     const std::string& node, const std::string& app);
struct NodeFacts {
    bool unschedulable = false;
    bool annotated = false;  // the agent's cordon annotation is on it
    std::string boot_id;
};
NodeFacts node_facts(testcluster::TestCluster& cluster, const std::string& name);
// The pods of a namespace that are still there.
std::size_t pod_count(testcluster::TestCluster& cluster, const std::string& namespace_name);

std::string sha256_hex(const std::string& bytes);
// Bytes that do not repeat, so a resumed download that joined the wrong pieces shows in its hash.
std::string image_bytes(std::size_t size, unsigned seed);

// Polls `done` every 100 ms until it holds or `timeout` passes; meanwhile restarts the agents of
// `kubelet` that ended (a reboot).
bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& done,
                const std::vector<SimulatedNode*>& kubelet = {});

// An operator process against the cluster, with its output in the cluster's folder.
std::map<std::string, std::string> operator_environment(const testcluster::TestCluster& cluster);

}  // namespace agent_test
