// The steps of a piece of work, carried out on the node: download and verify the image, install
// it, cordon, drain, stage and reboot, wait for the node to be Ready again, uncordon, and check
// the boot. Each step that succeeds records itself in the state folder before it returns, so a
// restart resumes after it; a step that fails returns why, and whether trying again could help.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "command_line.hpp"
#include "crd/nodeos.hpp"
#include "drain/node_drain.hpp"
#include "hooks.hpp"
#include "phase_writer.hpp"
#include "state_store.hpp"
#include "work_record.hpp"

namespace agent {

struct AttemptFailure {
    std::string reason;      // one line for the phase and the log
    bool retryable = true;   // false: the NodeOS cannot work, trying again cannot help
};
using StepResult = std::expected<void, AttemptFailure>;

class WorkActions {
public:
    // `drain` is null with --no-drain. `stop_after` names a step after whose recording the process
    // ends itself with SIGKILL (for tests of the restart at every step).
    WorkActions(const AgentConfig& config, const StateStore& store, const drain::NodeDrain* drain,
                PhaseWriter& phases, std::optional<std::string> stop_after);

    // Records `step` in `record` and on disk.
    std::expected<void, std::string> record_step(WorkRecord& record, Step step) const;

    boost::asio::awaitable<StepResult> download(WorkRecord& record, crd::NodeOS nodeos);
    boost::asio::awaitable<StepResult> install(WorkRecord& record);
    boost::asio::awaitable<StepResult> cordon(WorkRecord& record);
    boost::asio::awaitable<StepResult> drain(WorkRecord& record);
    boost::asio::awaitable<StepResult> stage(WorkRecord& record, bool reboot);
    boost::asio::awaitable<StepResult> wait_ready(WorkRecord& record);
    // Uncordons what this agent cordoned; a failure is no failed attempt but must be tried again.
    boost::asio::awaitable<std::expected<void, std::string>> uncordon(WorkRecord& record);
    // The node's version is V and, with a health hook, the hook passes within the health timeout.
    boost::asio::awaitable<StepResult> check_boot(const WorkRecord& record);

    // The environment every hook of this work gets.
    std::vector<std::pair<std::string, std::string>> hook_environment(const WorkRecord& record) const;

private:
    std::string image_as_hooks_see_it() const;
    boost::asio::awaitable<StepResult> fetch(WorkRecord& record, const crd::NodeOS& nodeos);
    boost::asio::awaitable<StepResult> run_work_hook(const WorkRecord& record, std::string role, std::string path,
                                                     std::optional<std::chrono::milliseconds> time_limit);
    StepResult recorded(WorkRecord& record, Step step) const;

    const AgentConfig& config_;
    const StateStore& store_;
    const drain::NodeDrain* drain_;
    PhaseWriter& phases_;
    std::optional<std::string> stop_after_;
};

}  // namespace agent
