// The steps of a piece of work, carried out on the node: download and verify the image, install
// it, cordon, drain, stage and reboot, wait for the node to be Ready again, uncordon, and check
// the boot. Each step that succeeds records itself in the state folder before it returns, so a
// restart resumes after it; a step that fails returns why, and whether trying again could help.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "command_line.hpp"
#include "crd/nodeos.hpp"
#include "drain/node_drain.hpp"
#include "hooks.hpp"
#include "phase_writer.hpp"
#include "signature/trusted_key.hpp"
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
    // `drain` is there even with --no-drain, to undo a cordon an earlier run left. `stop_after` names a step after whose recording the process
    // ends itself with SIGKILL (for tests of the restart at every step).
    // With `image_keys`, every image needs a signature by one of them.
    WorkActions(const AgentConfig& config, const StateStore& store, const drain::NodeDrain* drain,
                PhaseWriter& phases, std::optional<std::string> stop_after,
                std::span<const signature::TrustedKey> image_keys);

    // Records `step` in `record` and on disk.
    std::expected<void, std::string> record_step(WorkRecord& record, Step step) const;

    boost::asio::awaitable<StepResult> download(WorkRecord& record, crd::NodeOS nodeos);
    boost::asio::awaitable<StepResult> install(WorkRecord& record);
    boost::asio::awaitable<StepResult> cordon(WorkRecord& record);
    boost::asio::awaitable<StepResult> drain(WorkRecord& record);
    // Records "staged V" with the kernel's boot ID (and, draining with a reboot hook, the Node's).
    boost::asio::awaitable<StepResult> stage(WorkRecord& record, std::string kernel_boot_id);
    // Runs the reboot hook; when it returns 0 the reboot is queued, not done: "reboot asked" is
    // recorded with the time `now`.
    boost::asio::awaitable<StepResult> reboot(WorkRecord& record, std::chrono::sys_seconds now);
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
    // Fetches the signature from beside the image (retried as a download is), keeps it in the
    // state folder and checks the image against it.
    boost::asio::awaitable<StepResult> fetch_signature(const WorkRecord& record, const crd::NodeOS& nodeos);
    // Checks the image against its signature: the id of the key that verified it, or a refusal,
    // which removes both files. The coroutine also shows the key in the phase.
    std::expected<std::string, AttemptFailure> check_signature(const WorkRecord& record, std::string_view envelope);
    boost::asio::awaitable<StepResult> checked_signature(const WorkRecord& record, std::string_view envelope);
    StepResult refuse_image(std::string reason) const;
    boost::asio::awaitable<StepResult> run_work_hook(const WorkRecord& record, std::string role, std::string path,
                                                     std::optional<std::chrono::milliseconds> time_limit);
    StepResult recorded(WorkRecord& record, Step step) const;

    const AgentConfig& config_;
    const StateStore& store_;
    const drain::NodeDrain* drain_;
    PhaseWriter& phases_;
    std::optional<std::string> stop_after_;
    std::span<const signature::TrustedKey> image_keys_;
    // The checksum of the image this process downloaded or hashed itself: the installer gets it
    // without a second pass over the file. Only an image kept from before a restart is hashed again.
    std::string verified_here_;
};

}  // namespace agent
