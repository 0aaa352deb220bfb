// The node agent at work: registers its NodeInstance, keeps it and the namespace's NodeOS objects
// current from their watches, and then, again and again, asks work_steps what to do next and does
// it: a step of the work, a write to the object, or a wait until something changes. Everything
// runs on one event loop; only hooks and hashing leave it, on threads of their own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cluster/client.hpp"
#include "command_line.hpp"
#include "drain/node_drain.hpp"
#include "instance_api.hpp"
#include "nodeos_watch.hpp"
#include "phase_writer.hpp"
#include "signature/trusted_key.hpp"
#include "state_store.hpp"
#include "wall_clock.hpp"
#include "work_actions.hpp"
#include "work_steps.hpp"

namespace agent {

struct RunnerParts {
    AgentConfig config;
    cluster::ClusterClient client;
    StateStore store;
    std::shared_ptr<const WallClock> clock;
    std::optional<std::string> stop_after;  // NODEOS_AGENT_TEST_KILL_AFTER
    std::vector<signature::TrustedKey> image_keys = {};  // none: images are not signature-checked
};

class AgentRunner {
public:
    AgentRunner(boost::asio::any_io_executor executor, RunnerParts parts);
    AgentRunner(const AgentRunner&) = delete;
    AgentRunner& operator=(const AgentRunner&) = delete;

    // Runs for as long as the process does.
    boost::asio::awaitable<void> run();

private:
    // The loop and its waits (agent_runner.cpp).
    boost::asio::awaitable<void> start();
    Situation situation() const;
    void notify();
    boost::asio::awaitable<bool> wait_for_change(std::optional<std::chrono::steady_clock::duration> longest);
    boost::asio::awaitable<void> pause_after_failure();
    boost::asio::awaitable<void> read_again();
    boost::asio::awaitable<std::optional<std::string>> read_version();
    void notice(const std::string& text);
    void succeeded() { failure_pause_ = std::chrono::seconds(1); }

    // The object's side: registration, idle, forgetting, releasing and done (object_actions.cpp).
    boost::asio::awaitable<void> carry_out(Action action);
    boost::asio::awaitable<void> handle(action::Register);
    boost::asio::awaitable<void> handle(action::Rest);
    boost::asio::awaitable<void> handle(action::SetIdleVersion);
    boost::asio::awaitable<void> handle(action::Forget);
    boost::asio::awaitable<void> handle(action::Hold);
    boost::asio::awaitable<void> handle(action::Release action);
    boost::asio::awaitable<void> handle(action::WaitForRetry action);
    boost::asio::awaitable<void> handle(action::BeginAttempt);
    boost::asio::awaitable<void> handle(action::ReportDone);
    boost::asio::awaitable<void> handle(action::WaitForWindow action);
    boost::asio::awaitable<void> handle(action::WaitForNodeOS action);
    // A spec write guarded by the resourceVersion last seen; false when it did not happen (the
    // object is gone, or a conflict read it again).
    boost::asio::awaitable<bool> write_spec(boost::json::object spec, std::string what);
    // The cached object when it still carries the mark the work record was made for, else null:
    // whatever a long step decided is written only for the mark it was decided for.
    const crd::NodeInstance* object_of_record() const;
    // The kernel's boot ID now; empty (and said once) when it cannot be read.
    std::string read_boot_id();
    boost::asio::awaitable<void> write_idle_phase();

    // The node's side: the steps of an attempt and its failure (attempt_runner.cpp).
    boost::asio::awaitable<void> handle(action::Download action);
    boost::asio::awaitable<void> handle(action::Install);
    boost::asio::awaitable<void> handle(action::Cordon);
    boost::asio::awaitable<void> handle(action::Drain);
    boost::asio::awaitable<void> handle(action::Stage);
    boost::asio::awaitable<void> handle(action::Reboot);
    boost::asio::awaitable<void> handle(action::WaitReboot action);
    boost::asio::awaitable<void> handle(action::WaitReady);
    boost::asio::awaitable<void> handle(action::Uncordon);
    boost::asio::awaitable<void> handle(action::CheckBoot);
    boost::asio::awaitable<void> after_step(StepResult result);
    boost::asio::awaitable<void> fail_attempt(AttemptFailure failure);
    boost::asio::awaitable<bool> uncordon_if_ours();

    boost::asio::any_io_executor executor_;
    AgentConfig config_;
    cluster::ClusterClient client_;
    StateStore store_;
    std::shared_ptr<const WallClock> clock_;
    std::vector<signature::TrustedKey> image_keys_;
    InstanceApi api_;
    OwnObjectCache own_;
    NodeOSCache nodeoss_;
    drain::NodeDrain drain_;
    PhaseWriter phases_;
    WorkActions actions_;
    StepConfig step_config_;

    std::optional<WorkRecord> record_;
    std::string node_version_;
    std::string boot_id_;
    bool boot_id_unreadable_said_ = false;
    std::optional<std::chrono::sys_seconds> retry_not_before_;
    boost::asio::steady_timer wake_;
    bool changed_ = false;
    std::chrono::milliseconds failure_pause_{1000};
    std::string last_notice_;
};

}  // namespace agent
