// The steps of an attempt as the loop carries them out, and what follows a failed one: what the
// agent cordoned is uncordoned, upcount counts the attempt, and the node either waits for the
// next attempt or is held with its mark.
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "agent_runner.hpp"
#include "duration.hpp"
#include "log_target.hpp"
#include "logging/logger.hpp"

namespace agent {

namespace asio = boost::asio;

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

asio::awaitable<void> AgentRunner::handle(action::Stage action) {
    StepResult result = co_await actions_.stage(*record_, action.reboot);
    co_await after_step(std::move(result));
}

asio::awaitable<void> AgentRunner::handle(action::WaitReady) {
    StepResult result = co_await actions_.wait_ready(*record_);
    co_await after_step(std::move(result));
}

asio::awaitable<void> AgentRunner::handle(action::Uncordon) {
    const bool uncordoned = co_await uncordon_if_ours();
    if (!uncordoned) co_return;
    if (auto step = actions_.record_step(*record_, Step::Uncordoned); !step) {
        co_await fail_attempt(AttemptFailure{"cannot record the step: " + step.error(), true});
    }
}

asio::awaitable<void> AgentRunner::handle(action::CheckBoot) {
    StepResult result = co_await actions_.check_boot(*record_);
    if (!result) {
        co_await fail_attempt(std::move(result.error()));
        co_return;
    }
    const action::ReportDone done;
    co_await handle(done);
}

asio::awaitable<void> AgentRunner::after_step(StepResult result) {
    if (result) {
        succeeded();
        co_return;
    }
    co_await fail_attempt(std::move(result.error()));
}

// Tries until it works: a node the agent cordoned is never left so. False while it fails; the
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
    while (true) {
        const auto& object = own_.object();
        if (!object || !record_belongs_to(*record_, *object)) {
            // The mark changed while the step ran: nothing of this attempt is reported.
            logging::warn(log_target, "the attempt failed ({}) but the mark has changed since: not counting it", failure.reason);
            co_return;
        }
        const FailureOutcome outcome = after_failed_attempt(object->spec.upcount, failure.retryable, failure.reason,
                                                            config_.max_attempts, config_.retry_delay);
        boost::json::object spec{{"upcount", outcome.upcount}};
        if (outcome.held) {
            // A held node's version says what it runs, which a failed attempt may have changed.
            auto runs = co_await read_version();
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
