/*
 * Reads, cordons and uncordons one Node, passes its eviction on to evict_node_pods, and polls the
 * Node after a reboot. cordon and uncordon share one loop: read the Node, decide from its facts,
 * patch against the resourceVersion just read, and start again when the server reports a conflict.
 * Failures come back as text that names the node, ready to be shown.
 */
#include "drain/node_drain.hpp"

#include <fmt/format.h>

#include "api_answer.hpp"
#include "api_requests.hpp"
#include "log_target.hpp"
#include "logging/logger.hpp"
#include "node_state.hpp"
#include "pause.hpp"
#include "pod_eviction.hpp"
#include "transient_retry.hpp"

namespace drain {

namespace asio = boost::asio;
using detail::log_target;

namespace {

// A Node is written by its kubelet every few seconds and more often during a reboot, so a guarded
// patch may meet a newer version a few times in a row; past this, something is wrong.
constexpr int patch_attempts = 10;
// How long a read or a patch of the Node keeps trying through connection failures, 5xx and 429
// before it fails: an API server restarting or a control plane upgrade takes about this long.
constexpr std::chrono::minutes passing_failure_patience{2};

using Clock = std::chrono::steady_clock;

// The default deadline is evaluated at each call, so each read gets a fresh two minutes. The node
// name is taken by value to live in the coroutine's frame; the client is only referenced and must
// outlive the await.
asio::awaitable<std::expected<detail::NodeState, std::string>> fetch_node(
    const cluster::ClusterClient& client, std::string node, Clock::time_point deadline = Clock::now() + passing_failure_patience) {
    auto answer = co_await detail::send_through_passing_failures(client, detail::get_node_request(node), deadline);
    if (!answer || answer->status != 200) {
        co_return std::unexpected(fmt::format("cannot read node {}: {}", node, detail::failure_text(answer)));
    }
    auto state = detail::read_node_state(answer->body);
    if (!state) co_return std::unexpected(fmt::format("cannot read node {}: {}", node, state.error()));
    co_return state;
}

// A conflict is an outcome rather than an error, because the caller answers it by reading the Node
// again.
enum class PatchOutcome { Applied, Conflict };

// `action` is the verb for the error message. It is a view kept across a suspension, so it must
// point to text that outlives the call; the callers pass literals.
asio::awaitable<std::expected<PatchOutcome, std::string>> patch_node(const cluster::ClusterClient& client,
                                                                     std::string node, std::string body,
                                                                     std::string_view action) {
    // Counted apart from the read before it, so one round of cordon or uncordon may spend two
    // minutes on the read and two more on the patch.
    const auto deadline = Clock::now() + passing_failure_patience;
    auto answer = co_await detail::send_through_passing_failures(client, detail::patch_node_request(node, std::move(body)), deadline);
    // The resourceVersion in the body is no longer the current one. Sending the same body again
    // could not succeed, so this goes back to the caller for a new read.
    if (answer && answer->status == 409) co_return PatchOutcome::Conflict;
    if (!answer || answer->status != 200) {
        co_return std::unexpected(fmt::format("cannot {} node {}: {}", action, node, detail::failure_text(answer)));
    }
    co_return PatchOutcome::Applied;
}

}  // namespace

NodeDrain::NodeDrain(cluster::ClusterClient client, std::string node_name)
    : client_(std::move(client)), node_name_(std::move(node_name)) {}

asio::awaitable<std::expected<NodeFacts, std::string>> NodeDrain::read_node() const {
    auto state = co_await fetch_node(client_, node_name_);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return state->facts;
}

// On success, `cordoned_now` tells whether this call made the change, and `ours` whether the
// cordon carries the agent's annotation. A second call after a successful one therefore gives
// false and true.
asio::awaitable<std::expected<CordonResult, std::string>> NodeDrain::cordon() const {
    for (int attempt = 0; attempt < patch_attempts; ++attempt) {
        auto state = co_await fetch_node(client_, node_name_);
        if (!state) co_return std::unexpected(std::move(state.error()));
        // Checked before patching, and again after each conflict: patching a node that someone
        // else cordoned would put our annotation on it, and uncordon would then lift a cordon that
        // is not ours.
        if (state->facts.unschedulable) {
            logging::info(log_target, "node {} is already unschedulable{}; not cordoning it", node_name_,
                          state->facts.cordoned_by_agent ? " (cordoned by this agent before)" : "");
            co_return CordonResult{.cordoned_now = false, .ours = state->facts.cordoned_by_agent};
        }
        auto patched = co_await patch_node(client_, node_name_, detail::cordon_patch(state->resource_version), "cordon");
        if (!patched) co_return std::unexpected(std::move(patched.error()));
        if (*patched == PatchOutcome::Applied) {
            logging::info(log_target, "cordoned node {}", node_name_);
            co_return CordonResult{.cordoned_now = true, .ours = true};
        }
        logging::warn(log_target, "node {} changed while cordoning it; reading it again", node_name_);
    }
    co_return std::unexpected(fmt::format("cannot cordon node {}: it changed under {} patches in a row", node_name_,
                                          patch_attempts));
}

// Having nothing to undo counts as success, so this may be called repeatedly or without a cordon
// before it.
asio::awaitable<std::expected<void, std::string>> NodeDrain::uncordon() const {
    for (int attempt = 0; attempt < patch_attempts; ++attempt) {
        auto state = co_await fetch_node(client_, node_name_);
        if (!state) co_return std::unexpected(std::move(state.error()));
        // The annotation decides, not the unschedulable flag. A node made schedulable by hand but
        // still annotated is patched all the same, which clears the stale annotation.
        if (!state->facts.cordoned_by_agent) {
            if (state->facts.unschedulable) {
                logging::info(log_target, "node {} was cordoned by someone else; leaving it cordoned", node_name_);
            }
            co_return std::expected<void, std::string>();
        }
        auto patched =
            co_await patch_node(client_, node_name_, detail::uncordon_patch(state->resource_version), "uncordon");
        if (!patched) co_return std::unexpected(std::move(patched.error()));
        if (*patched == PatchOutcome::Applied) {
            logging::info(log_target, "uncordoned node {}", node_name_);
            co_return std::expected<void, std::string>();
        }
        logging::warn(log_target, "node {} changed while uncordoning it; reading it again", node_name_);
    }
    co_return std::unexpected(fmt::format("cannot uncordon node {}: it changed under {} patches in a row", node_name_,
                                          patch_attempts));
}

// evict_node_pods takes its arguments by value, so the eviction works on its own copies of the
// client and the name.
asio::awaitable<std::expected<void, DrainFailure>> NodeDrain::evict_pods(DrainOptions options) const {
    co_return co_await detail::evict_node_pods(client_, node_name_, options);
}

// Succeeds once a single reading shows both a new boot ID and Ready. Asking for both matters: just
// after the reboot is ordered, the Node may still look Ready under the old boot ID.
asio::awaitable<std::expected<void, std::string>> NodeDrain::wait_ready_after_reboot(
    std::string previous_boot_id, std::chrono::milliseconds timeout, std::chrono::milliseconds poll_interval) const {
    const auto deadline = Clock::now() + timeout;
    // Holds the latest reading that succeeded, and later failed reads do not clear it. The timeout
    // message uses the read failure only if no reading ever succeeded.
    std::optional<detail::RebootProgress> last;
    std::string last_read_failure;
    while (true) {
        // One try per round: this loop is the retry, and its deadline the limit.
        auto state = co_await fetch_node(client_, node_name_, Clock::now());
        if (state) {
            last = detail::reboot_progress(state->facts, previous_boot_id);
            if (last->back()) {
                logging::info(log_target, "node {} is back: Ready with boot ID {}", node_name_, state->facts.boot_id);
                co_return std::expected<void, std::string>();
            }
        } else {
            // The API server may be unreachable for a while around a reboot; the deadline decides.
            last_read_failure = std::move(state.error());
        }
        // Tested after the read, so even a zero timeout gets one look. As the pause is clipped to
        // the deadline, a last look follows there: with a 10s timeout, a 4s interval and quick
        // answers, the reads come at about 0, 4, 8 and 10s.
        if (Clock::now() >= deadline) break;
        co_await detail::pause_until(std::min(Clock::now() + poll_interval, deadline));
    }
    auto message = detail::reboot_timeout_message(timeout, last, last_read_failure);
    logging::warn(log_target, "{}", message);
    co_return std::unexpected(std::move(message));
}

}  // namespace drain
