// The steps of an attempt as the loop carries them out, and what follows a failed one: what the
// agent may have cordoned is uncordoned, upcount counts the attempt, and the node either waits for
// the next attempt or is held with its mark. A step's outcome is written only for the mark it was
// decided for: after every step the loop looks at the mark again before anything is written.
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "agent_runner.hpp"
#include "duration.hpp"
#include "log_target.hpp"
#include "logging/logger.hpp"

namespace agent {

namespace asio = boost::asio;

namespace {
// How often a wait for the reboot reads the boot ID again.
constexpr std::chrono::seconds boot_id_look_again{1};
}  // namespace

asio::awaitable<void> AgentRunner::handle(action::Download action) {
    StepResult result = co_await actions_.download(*record_, std::move(action.nodeos));
    co_await after_step(std::move(result));
}

asio::awaitable<void> AgentRunner::handle(action::Install) {
    StepResult result = co_await actions_.install(*record_);
    co_await after_step(std::move(result));
}

asio::awaitable<void> AgentRunner::handle(action::Cordon) {
    StepResult result = co_await actions_.cordon(*record_);
    co_await after_step(std::move(result));
}

asio::awaitable<void> AgentRunner::handle(action::Drain) {
    StepResult result = co_await actions_.drain(*record_);
    co_await after_step(std::move(result));
}

asio::awaitable<void> AgentRunner::handle(action::Stage) {
    StepResult result = co_await actions_.stage(*record_, boot_id_);
    co_await after_step(std::move(result));
}

asio::awaitable<void> AgentRunner::handle(action::Reboot) {
    StepResult result = co_await actions_.reboot(*record_, clock_->now());
    co_await after_step(std::move(result));
}

asio::awaitable<void> AgentRunner::handle(action::WaitReboot action) {
    if (clock_->now() >= action.until) {
        co_await fail_attempt(AttemptFailure{
            fmt::format("the node did not reboot within {} of the reboot hook's return (boot ID still {})",
                        duration_text(config_.reboot_timeout), boot_id_),
            true});
        co_return;
    }
    notice(fmt::format("waiting for the reboot into {}: the boot ID is still {}", record_->version, boot_id_));
    const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(action.until - clock_->now());
    co_await wait_for_change(std::min<std::chrono::steady_clock::duration>(left, boot_id_look_again));
    boot_id_ = read_boot_id();
}

asio::awaitable<void> AgentRunner::handle(action::WaitReady) {
    StepResult result = co_await actions_.wait_ready(*record_);
    co_await after_step(std::move(result));
}

asio::awaitable<void> AgentRunner::handle(action::Uncordon) {
    const bool uncordoned = co_await uncordon_if_ours();
    if (!uncordoned || !record_) co_return;
    if (auto step = actions_.record_step(*record_, Step::Uncordoned); !step) {
        co_await fail_attempt(AttemptFailure{"cannot record the step: " + step.error(), true});
    }
}

asio::awaitable<void> AgentRunner::handle(action::CheckBoot) {
    StepResult result = co_await actions_.check_boot(*record_);
    if (result) {
        if (auto step = actions_.record_step(*record_, Step::Checked); !step) {
            result = std::unexpected(AttemptFailure{"cannot record the step: " + step.error(), true});
        }
    }
    co_await after_step(std::move(result));
}

asio::awaitable<void> AgentRunner::after_step(StepResult result) {
    if (result) {
        succeeded();
        co_return;
    }
    co_await fail_attempt(std::move(result.error()));
}

// Tries until it works: a node the agent may have cordoned is never left so. The uncordon reads
// the Node and lifts only a cordon that carries the agent's annotation. False while it fails; the
// loop comes back to it.
asio::awaitable<bool> AgentRunner::uncordon_if_ours() {
    if (!record_ || !record_->cordoned_by_us) co_return true;
    auto uncordoned = co_await actions_.uncordon(*record_);
    if (!uncordoned) {
        logging::error(log_target, "{}; trying again", uncordoned.error());
        co_await pause_after_failure();
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> AgentRunner::fail_attempt(AttemptFailure failure) {
    while (true) {
        const bool uncordoned = co_await uncordon_if_ours();
        if (uncordoned) break;
    }
    while (record_) {
        const crd::NodeInstance* object = object_of_record();
        if (object == nullptr) {
            // The mark changed, or the object went, while the step ran: nothing of this attempt is
            // reported; the loop decides again.
            logging::warn(log_target, "the attempt failed ({}) but the mark has changed since: not counting it", failure.reason);
            co_return;
        }
        const FailureOutcome outcome = after_failed_attempt(object->spec.upcount, failure.retryable, failure.reason,
                                                            config_.max_attempts, config_.retry_delay);
        boost::json::object spec{{"upcount", outcome.upcount}};
        if (outcome.held) {
            // A held node's version says what it runs, which a failed attempt may have changed.
            // Reading it runs a program: the mark is looked at again after it.
            auto runs = co_await read_version();
            if (runs) node_version_ = *runs;
            if (object_of_record() == nullptr) continue;
            if (runs) spec["version"] = *runs;
        }
        const bool written = co_await write_spec(std::move(spec), "the count of failed attempts");
        if (!written) continue;
        co_await phases_.write(outcome.phase);
        if (outcome.held) {
            logging::error(log_target, "the {} to {} failed for good after {} attempt(s): {}", record_->operation,
                           record_->version, outcome.upcount, failure.reason);
            record_->attempt = outcome.upcount;
            record_->failure = failure.reason;
            if (auto saved = actions_.record_step(*record_, Step::Failed); !saved) {
                logging::error(log_target, "cannot record the failure: {}", saved.error());
            }
            co_return;
        }
        logging::warn(log_target, "attempt {} of {} failed, next in {}: {}", outcome.upcount, config_.max_attempts,
                      duration_text(outcome.delay), failure.reason);
        if (auto removed = store_.remove_record(); !removed) logging::error(log_target, "{}", removed.error());
        record_.reset();
        retry_not_before_ = clock_->now() + std::chrono::ceil<std::chrono::seconds>(outcome.delay);
        co_return;
    }
}

}  // namespace agent
