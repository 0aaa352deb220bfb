// The agent's dealings with its NodeInstance: registration, an idle node's version, the record of
// a mark that went away, a held node and its release, the start of an attempt, the report of the
// work done, and the waits that keep a mark.
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "agent_runner.hpp"
#include "crd/node_contract.hpp"
#include "log_target.hpp"
#include "logging/logger.hpp"
#include "phase_text.hpp"

namespace agent {

namespace asio = boost::asio;

namespace {
// A resting agent looks again this often: whether something else changed what the node runs, and
// (in the loop) to hand back the memory that the watches' traffic brought in since it settled.
constexpr std::chrono::minutes resting_look_again{1};

// What a decision taken on the object depends on: the same object, with the same mark.
struct Mark {
    std::string uid, status, upversion;
    std::int64_t upcount = 0;
    bool operator==(const Mark&) const = default;
};

std::optional<Mark> mark_of(const std::optional<crd::NodeInstance>& object) {
    if (!object) return std::nullopt;
    return Mark{object->metadata.uid.value_or(""), object->spec.status, object->spec.upversion, object->spec.upcount};
}
}  // namespace

asio::awaitable<bool> AgentRunner::write_spec(boost::json::object spec, std::string what) {
    if (!own_.object()) {
        logging::info(log_target, "NodeInstance {} is gone: not writing {}", config_.node, what);
        co_return false;
    }
    const std::string resource_version = own_.object()->metadata.resource_version.value_or("");
    auto patched = co_await api_.patch_spec(resource_version, std::move(spec));
    if (!patched) {
        if (is_conflict(patched.error())) {
            logging::info(log_target, "NodeInstance {} changed before {}: reading it again", config_.node, what);
            co_await read_again();
        } else {
            logging::warn(log_target, "cannot write {}: {}", what, patched.error().display());
            co_await pause_after_failure();
        }
        co_return false;
    }
    succeeded();
    own_.offer(std::move(*patched));
    co_return true;
}

// "Idle: V" on an idle object, unless its phase tells of a failure or a release that people
// should still see. The phase of a step whose work was taken back is no longer true.
asio::awaitable<void> AgentRunner::write_idle_phase() {
    const auto& object = own_.object();
    if (!object || object->spec.status != crd::state_idle) co_return;
    const std::string phase = object->status ? object->status->phase.value_or("") : "";
    if (phase.starts_with(crd::phase::failed_prefix) || phase.starts_with(crd::phase::released_prefix)) co_return;
    const std::string idle = phase::idle(object->spec.version);
    co_await phases_.write(idle);
}

asio::awaitable<void> AgentRunner::handle(action::Register) {
    // Work forgotten since the last look may have changed what the node runs.
    if (auto runs = co_await read_version()) node_version_ = std::move(*runs);
    if (own_.object()) co_return;
    const std::string version = node_version_;
    auto created = co_await api_.create(version);
    if (!created) {
        if (is_conflict(created.error())) {
            co_await read_again();
        } else {
            logging::warn(log_target, "cannot create NodeInstance {}/{}: {}", config_.namespace_name, config_.node,
                          created.error().display());
            co_await pause_after_failure();
        }
        co_return;
    }
    succeeded();
    own_.offer(std::move(*created));
    logging::info(log_target, "registered NodeInstance {}/{}: idle at {}", config_.namespace_name, config_.node, version);
    co_await write_idle_phase();
}

asio::awaitable<void> AgentRunner::handle(action::Rest) {
    notice(fmt::format("nothing to do: NodeInstance {} is {}", config_.node, own_.object()->spec.status));
    const bool changed = co_await wait_for_change(resting_look_again);
    if (changed) co_return;
    // Something other than the agent may have changed what the node runs.
    auto version = co_await read_version();
    if (version) node_version_ = std::move(*version);
}

asio::awaitable<void> AgentRunner::handle(action::SetIdleVersion) {
    const std::string version = node_version_;
    boost::json::object spec{{"version", version}};
    const bool written = co_await write_spec(std::move(spec), "the node's version");
    if (!written) co_return;
    logging::info(log_target, "NodeInstance {} now says the node runs {}", config_.node, version);
    co_await write_idle_phase();
}

asio::awaitable<void> AgentRunner::handle(action::Forget) {
    logging::info(log_target, "the {} to {} is no longer asked for: stopping it after step {}", record_->operation,
                  record_->version, step_name(record_->step));
    const bool uncordoned = co_await uncordon_if_ours();
    if (!uncordoned) co_return;
    if (auto cleared = store_.clear(); !cleared) logging::error(log_target, "cannot clear the state folder: {}", cleared.error());
    record_.reset();
    retry_not_before_.reset();
    // The forgotten work may have changed what the node runs: an idle object is to say so.
    if (auto runs = co_await read_version()) node_version_ = std::move(*runs);
    co_await write_idle_phase();
}

asio::awaitable<void> AgentRunner::handle(action::Hold) {
    notice("the node is held after its last failed attempt; it keeps its mark until an administrator sets it idle "
           "or a NodeOS of the other operation appears");
    co_await wait_for_change(resting_look_again);
}

asio::awaitable<void> AgentRunner::handle(action::Release action) {
    const auto held = mark_of(own_.object());
    auto version = co_await read_version();
    if (version) node_version_ = std::move(*version);
    // Reading the version runs a program; the release is only for the mark that was held.
    if (mark_of(own_.object()) != held) co_return;
    if (!co_await uncordon_if_ours()) co_return;
    if (mark_of(own_.object()) != held) co_return;
    const std::string runs = node_version_;
    boost::json::object spec{{"status", crd::state_idle}, {"version", runs}};
    const bool written = co_await write_spec(std::move(spec), "the release");
    if (!written) co_return;
    logging::warn(log_target, "released the failed node, idle at {}: {}", runs, action.reason);
    const std::string released = phase::released(action.reason);
    co_await phases_.write(released);
    if (auto cleared = store_.clear(); !cleared) logging::error(log_target, "cannot clear the state folder: {}", cleared.error());
    record_.reset();
    retry_not_before_.reset();
}

asio::awaitable<void> AgentRunner::handle(action::WaitForRetry action) {
    const auto left = action.until - clock_->now();
    co_await wait_for_change(std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
}

asio::awaitable<void> AgentRunner::handle(action::BeginAttempt) {
    const auto marked = mark_of(own_.object());
    auto version = co_await read_version();
    if (!version) {
        co_await pause_after_failure();
        co_return;
    }
    node_version_ = std::move(*version);
    // The mark may have changed, or the object gone, while the version was read: decide again.
    if (mark_of(own_.object()) != marked) co_return;
    const crd::NodeInstance& object = *own_.object();
    if (object.spec.upcount == 0) {
        // Images and transfers of earlier work are of no use to a new mark.
        if (auto cleared = store_.clear(); !cleared) logging::warn(log_target, "cannot clear the state folder: {}", cleared.error());
    }
    WorkRecord record;
    record.uid = object.metadata.uid.value_or("");
    record.operation = object.spec.status;
    record.version = object.spec.upversion;
    record.attempt = object.spec.upcount;
    if (auto saved = actions_.record_step(record, Step::Started); !saved) {
        logging::error(log_target, "cannot record the start of the work: {}", saved.error());
        co_await pause_after_failure();
        co_return;
    }
    logging::info(log_target, "marked {} to {}: attempt {} of {} (the node runs {})", record.operation, record.version,
                  record.attempt + 1, config_.max_attempts, node_version_);
    record_ = std::move(record);
    last_notice_.clear();
}

asio::awaitable<void> AgentRunner::handle(action::ReportDone) {
    // "Done" is the record's: the version the node was checked to run, for the mark it was
    // checked for. Whatever the object says now decides only whether it is still asked for.
    if (object_of_record() == nullptr) co_return;
    const std::string version = record_->version;
    boost::json::object spec{{"status", crd::state_idle}, {"version", version}};
    const bool written = co_await write_spec(std::move(spec), "the report of the work done");
    if (!written) co_return;
    if (auto cleared = store_.clear(); !cleared) logging::error(log_target, "cannot clear the state folder: {}", cleared.error());
    record_.reset();
    retry_not_before_.reset();
    node_version_ = version;
    logging::info(log_target, "done: idle at {}", version);
    const std::string idle = phase::idle(version);
    co_await phases_.write(idle);
}

asio::awaitable<void> AgentRunner::handle(action::WaitForWindow action) {
    const std::string phase = phase::waiting_for_window(config_.window->text, utc_text(action.opens));
    notice(phase);
    co_await phases_.write(phase);
    const auto left = action.opens - clock_->now();
    co_await wait_for_change(std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
}

asio::awaitable<void> AgentRunner::handle(action::WaitForNodeOS action) {
    notice(action.phase);
    co_await phases_.write(action.phase);
    co_await wait_for_change(std::nullopt);
}

}  // namespace agent
