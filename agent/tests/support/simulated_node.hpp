// A node for the agent's integration tests: a folder that stands for the node's disk (its
// os-release, a standby slot, its boot ID, a log of what was installed and of each reboot), the
// hooks an administrator would give (small shell scripts), and a real nodeos-agent process for it
// against the test API server. A reboot hook gives the node a new boot ID and ends the agent with
// SIGKILL, as a reboot would; the test then plays the kubelet and starts it again. A reboot hook
// may also only queue the reboot and return, as `systemctl reboot` does; the reboot comes later,
// when the test plays it.
//
// Any hook can be held while it runs, so that a test knows a step is under way and can change the
// world around it: a held hook writes its PID to hold/<hook>.waiting and waits for the test's
// release.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
    // The reboot hook only queues the reboot and exits 0; restart_if_ended() plays the queued
    // reboot (unless the reboot hook is held), then starts the agent again.
    bool reboot_queues = false;
    // Another kubeconfig for the agent (e.g. one that reaches the server through a relay); empty:
    // the cluster's own.
    std::string kubeconfig = {};
    // The agent reads the node's boot ID from <node dir>/boot_id (--boot-id-file), and every reboot
    // writes a new one there; off for an agent built before the flag existed.
    bool boot_id_file = true;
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
    // As the kubelet would: starts the agent again when it has ended, after playing a reboot the
    // reboot hook queued (and that is not held). True when it started the agent.
    bool restart_if_ended();
    // A reboot now: the agent ends with SIGKILL, the standby slot becomes the running one, and the
    // node gets a new boot ID. Every reboot queued so far is done by it.
    void reboot();

    // Holding a hook ("install", "reboot", "health" or "version"): from now on a run of it waits
    // until release(), after writing its PID to hold/<hook>.waiting. `only_when_running`: held only
    // while the node runs that version (the version command, so that only the boot check waits).
    // A queued reboot is held as a whole: the hook returns, and the reboot waits for release().
    void hold(const std::string& hook, const std::string& only_when_running = "");
    void release(const std::string& hook);
    // The PID of the hook's run that waits or waited last at the hold; none before the first.
    std::optional<pid_t> held(const std::string& hook) const;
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
    int queued_reboots() const;  // runs of a reboot hook that only queues the reboot
    std::string runs() const;  // VERSION_ID of its os-release

private:
    // Where a hook's file is, and how the agent is told its path.
    std::filesystem::path hook_file(const std::string& name) const;
    std::string hook_argument(const std::string& name) const;
    bool reboot_due() const;

    testcluster::TestCluster& cluster_;
    NodeOptions options_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int boots_ = 1;
    int reboots_done_ = 0;  // queued reboots played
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
// `kubelet` that ended (a reboot) and plays their queued reboots.
bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& done,
                const std::vector<SimulatedNode*>& kubelet = {});

// Writes to `file` a copy of the cluster's kubeconfig that names https://127.0.0.1:`port` as the
// server (the certificate names 127.0.0.1, so TLS holds through a relay); returns the path.
std::string kubeconfig_through(const testcluster::TestCluster& cluster, std::uint16_t port,
                               const std::filesystem::path& file);

// An operator process against the cluster, with its output in the cluster's folder.
std::map<std::string, std::string> operator_environment(const testcluster::TestCluster& cluster);

}  // namespace agent_test
