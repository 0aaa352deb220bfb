/*
 * Drives the agent's main loop: take a snapshot of what is known, let next_action choose, carry
 * the choice out, and repeat. Before that, start loads the work record, reads the node's version
 * and brings up the two watches, one after the other. Watch callbacks and the loop meet in
 * changed_ and the timer wake_: notify sets the one and cancels the other, and wait_for_change
 * consumes both. Failed reads go through pause_after_failure, whose pause grows from call to call.
 */
#include "agent_runner.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "event_loop.hpp"
#include "idle_memory.hpp"
#include "log_target.hpp"
#include "logging/logger.hpp"
#include "node_version.hpp"
#include "process_group.hpp"
#include "resource_follower.hpp"

namespace agent {
namespace {

namespace asio = boost::asio;

// However long a wait is meant to be, the loop looks again this often: a wall clock that jumps
// cannot hold a maintenance window or a back-off shut for longer.
constexpr std::chrono::minutes longest_wait{5};
constexpr std::chrono::milliseconds longest_failure_pause{30000};

}  // namespace

// Members are built in the order the class declares them: api_, drain_, phases_ and actions_ use
// ones that must already exist. step_config_ keeps a pointer to the window inside config_, so
// config_ must stay in place, unmoved.
AgentRunner::AgentRunner(asio::any_io_executor executor, RunnerParts parts)
    : executor_(executor),
      config_(std::move(parts.config)),
      client_(std::move(parts.client)),
      store_(std::move(parts.store)),
      clock_(std::move(parts.clock)),
      image_keys_(std::move(parts.image_keys)),
      api_(client_, config_.namespace_name, config_.node),
      drain_(client_, config_.node),
      phases_(executor, api_, own_, config_.progress_interval),
      actions_(config_, store_, &drain_, phases_, std::move(parts.stop_after), image_keys_),
      step_config_{config_.reboot.has_value(), config_.drain, config_.max_attempts,
                   config_.window ? &*config_.window : nullptr,
                   std::chrono::ceil<std::chrono::seconds>(config_.reboot_timeout)},
      wake_(executor) {}

asio::awaitable<void> AgentRunner::run() {
    co_await start();
    while (true) {
        // The snapshot below already includes the changes seen so far. One that arrives while the
        // action runs sets the flag again, and the next wait_for_change returns at once instead of
        // sleeping through it.
        changed_ = false;
        Action action = next_action(situation(), step_config_);
        // Resting is nearly all of an agent's life. Each time it settles (after work, after a watch
        // event, and at least every minute) it hands back what was brought into memory since.
        if (std::holds_alternative<action::Rest>(action) || std::holds_alternative<action::Hold>(action)) {
            release_idle_memory();
        }
        co_await carry_out(std::move(action));
    }
}

asio::awaitable<void> AgentRunner::start() {
    boot_id_ = read_boot_id();
    auto loaded = store_.load();
    // An unreadable record does not stop the agent. A load that succeeds but finds no record
    // passes both branches silently.
    if (!loaded) {
        logging::error(log_target, "cannot read the work record, starting without it: {}", loaded.error());
    } else if (*loaded) {
        record_ = std::move(**loaded);
        logging::info(log_target, "resuming the {} to {} after step {}", record_->operation, record_->version,
                      step_name(record_->step));
    }
    // Each snapshot carries the version, so nothing goes on without one; a failed read is retried
    // after a pause.
    while (true) {
        auto version = co_await read_version();
        if (version) {
            node_version_ = std::move(*version);
            break;
        }
        co_await pause_after_failure();
    }
    logging::info(log_target, "node {} runs {}; watching NodeInstance {}/{} and the NodeOS objects of its namespace",
                  config_.node, node_version_, config_.namespace_name, config_.node);
    // Both followers call this for as long as they run, so the runner must outlive them.
    auto changed = [this] { notify(); };
    asio::co_spawn(executor_, follow(follow_own_object(api_, own_, changed)), end_loop_on_fault{});
    // One list after the other: two lists at once would leave a second pooled connection open
    // beside the two watches of an idle agent.
    while (!own_.synced()) {
        co_await wait_for_change(std::nullopt);
    }
    auto nodeos_handle = cluster::ResourceHandle<crd::NodeOS>::namespaced(client_, config_.namespace_name);
    asio::co_spawn(executor_, follow(follow_nodeoss(std::move(nodeos_handle), nodeoss_, changed)), end_loop_on_fault{});
    while (!nodeoss_.synced()) {
        co_await wait_for_change(std::nullopt);
    }
    co_await write_idle_phase();
}

Situation AgentRunner::situation() const {
    Situation now;
    // The pointers lead into own_ and record_ and hold only until those change. next_action runs
    // without suspending, so no watch event can come in between.
    now.object = own_.object() ? &*own_.object() : nullptr;
    now.record = record_ ? &*record_ : nullptr;
    now.nodeoss = nodeoss_.items();
    now.now = clock_->now();
    now.node_version = node_version_;
    now.retry_not_before = retry_not_before_;
    now.boot_id = boot_id_;
    return now;
}

void AgentRunner::notify() {
    // The flag is needed besides the cancel, which has no effect when nobody is waiting on the
    // timer.
    changed_ = true;
    wake_.cancel();
}

// Returns true if something changed and false if the time ran out, and clears the flag either way.
// No limit, or one of 20 minutes, becomes longest_wait; a negative one becomes zero.
asio::awaitable<bool> AgentRunner::wait_for_change(std::optional<std::chrono::steady_clock::duration> longest) {
    if (changed_) {
        changed_ = false;
        co_return true;
    }
    const auto limit = std::min<std::chrono::steady_clock::duration>(longest.value_or(longest_wait), longest_wait);
    wake_.expires_after(std::max<std::chrono::steady_clock::duration>(limit, std::chrono::milliseconds(0)));
    // With as_tuple, a cancelled wait comes back as an error code instead of an exception;
    // changed_ tells the two endings apart.
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    const bool changed = changed_;
    changed_ = false;
    co_return changed;
}

asio::awaitable<void> AgentRunner::pause_after_failure() {
    const std::chrono::milliseconds pause = failure_pause_;
    // Successive failures wait 1, 2, 4, 8, 16 and then 30 seconds, until succeeded() sets the
    // pause back to one. A change ends the wait early.
    failure_pause_ = std::min(failure_pause_ * 2, longest_failure_pause);
    co_await wait_for_change(pause);
}

asio::awaitable<void> AgentRunner::read_again() {
    auto own = co_await api_.read();
    if (!own) {
        logging::warn(log_target, "cannot read NodeInstance {}: {}", config_.node, own.error().display());
        // The cached object stays as it was, and the caller is not told of the failure.
        co_await pause_after_failure();
        co_return;
    }
    own_.set(std::move(own->object));
}

asio::awaitable<std::optional<std::string>> AgentRunner::read_version() {
    const VersionSource source{config_.version_file, config_.version_command, config_.node, config_.host_root.string()};
    auto version = co_await read_node_version(source);
    if (!version) {
        logging::error(log_target, "cannot read the node's version: {}", version.error());
        co_return std::nullopt;
    }
    co_return *version;
}

std::string AgentRunner::read_boot_id() {
    // Qualified, because the member of the same name hides the free function.
    std::string boot_id = agent::read_boot_id(config_.boot_id_file);
    if (!boot_id.empty()) return boot_id;
    if (!boot_id_unreadable_said_) {
        logging::warn(log_target, "cannot read the boot ID from {}: a reboot hook's return is taken for the reboot",
                      config_.boot_id_file.string());
        boot_id_unreadable_said_ = true;
    }
    return "";
}

// Null when there is no object, no record, or the record belongs to another mark. The pointer
// leads into own_, whose object may be replaced during a co_await, so it should be fetched anew
// after one.
const crd::NodeInstance* AgentRunner::object_of_record() const {
    const auto& object = own_.object();
    if (!object || !record_ || !record_belongs_to(*record_, *object)) return nullptr;
    return &*object;
}

void AgentRunner::notice(const std::string& text) {
    // Drops only direct repeats: the texts A, A, B, A are logged as A, B, A.
    if (text == last_notice_) return;
    logging::info(log_target, "{}", text);
    last_notice_ = text;
}

asio::awaitable<void> AgentRunner::carry_out(Action action) {
    // The alternative held by the action picks the handle overload. It is moved into a by-value
    // parameter, so the coroutine owns its data while suspended.
    auto task = std::visit([this](auto& chosen) { return handle(std::move(chosen)); }, action);
    co_await std::move(task);
}

}  // namespace agent
