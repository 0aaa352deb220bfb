// One node of a chaos run as its disk and its agent: a folder with the node's os-release (the
// agent's version file), a standby slot, the installer's log and the hooks an administrator would
// give (shell scripts), and the real nodeos-agent process for it, which registers its own
// NodeInstance. The installer logs the SHA-256 of the image it got and stages the version in the
// standby slot; the reboot hook makes the standby slot the running one, leaves a mark that the
// node rebooted and ends the agent with SIGKILL, as a reboot would. Used from one thread.
#pragma once

#include "install_judge.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace chaos {

struct AgentSettings {
    std::string binary;
    std::string kubeconfig;
    int max_attempts = 4;
    std::chrono::milliseconds retry_delay{1000};
    std::chrono::milliseconds drain_timeout{45000};
    std::chrono::milliseconds ready_timeout{20000};
};

class NodeHost {
public:
    NodeHost(std::filesystem::path dir, std::string namespace_name, std::string name, const std::string& version,
             const AgentSettings& settings);
    ~NodeHost();  // kills the agent
    NodeHost(const NodeHost&) = delete;
    NodeHost& operator=(const NodeHost&) = delete;

    // Starts the agent; with `kill_after` set this run ends itself with SIGKILL once it has
    // recorded that step (NODEOS_AGENT_TEST_KILL_AFTER).
    void start(std::string_view kill_after = {});
    bool kill();     // true when the agent ran
    bool running();  // reaps the agent once it has ended
    // True once for each reboot the hook recorded since the last call.
    bool take_reboot();

    const std::string& name() const { return name_; }
    const std::string& namespace_name() const { return namespace_name_; }
    std::vector<InstallRecord> installs() const;
    std::string log_tail(std::size_t lines) const;
    // The lines of the agent's log from the first sanitizer report on (a sanitizer build of the
    // agent reports on its standard error, which is that log); empty when there is none.
    std::string sanitizer_report() const;

private:
    std::filesystem::path dir_;
    std::string namespace_name_;
    std::string name_;
    const AgentSettings& settings_;
    pid_t pid_ = -1;
};

}  // namespace chaos
