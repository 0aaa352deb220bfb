/*
 * Polls the API server in a coroutine loop and turns each round of listings into one Progress
 * value, printed when its text differs from what was last shown. show_progress builds a
 * ProgressRun and awaits its loop; every round calls step, which lists the NodeInstances first and
 * only then adds the target version and the cluster facts. The last text shown and the last
 * failure are kept between rounds, so repeats stay silent. The loop's result is passed back as the
 * exit status.
 */
#include "view_session.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api_calls.hpp"
#include "cluster/resource_handle.hpp"
#include "crd/node_contract.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "output.hpp"
#include "progress_view.hpp"

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;
using NodeHandle = cluster::ResourceHandle<crd::NodeInstance>;
using NodeOSHandle = cluster::ResourceHandle<crd::NodeOS>;

// The version the namespace's first update or rollback NodeOS asks for; none while there is
// no such object (or while it cannot be listed).
boost::asio::awaitable<std::optional<std::string>> target_version(const NodeOSHandle& handle) {
    auto listed = co_await handle.list({});
    if (!listed) co_return std::nullopt;
    for (const crd::NodeOS& nodeos : listed->items) {
        // An object whose opstype has no state word is passed over, and the first match in list
        // order decides even when several would match.
        if (!crd::state_word_for(nodeos.spec.opstype).empty()) co_return nodeos.spec.osversion;
    }
    co_return std::nullopt;
}

// None when the server serves no Nodes or pods, or does not answer: the view then leaves them out.
boost::asio::awaitable<std::optional<ClusterFacts>> cluster_facts(const cluster::ClusterClient& client) {
    auto nodes = co_await read_path(client, "/api/v1/nodes");
    if (!nodes) co_return std::nullopt;
    auto pods = co_await read_path(client, "/api/v1/pods");
    if (!pods) co_return std::nullopt;
    // An answer that cannot be read as a list counts like no answer; its error text is dropped
    // here.
    auto facts = read_cluster_facts(*nodes, *pods);
    if (!facts) co_return std::nullopt;
    co_return *facts;
}

class ProgressRun {
public:
    // Members are initialised in the order they are declared, so both handles read
    // options.namespace_name before options_ moves it away. Declaring options_ before them would
    // hand them a moved-from string.
    ProgressRun(cluster::ClusterClient client, ViewOptions options)
        : client_(client),
          nodes_(NodeHandle::namespaced(client, options.namespace_name)),
          nodeoss_(NodeOSHandle::namespaced(client, options.namespace_name)),
          options_(std::move(options)) {}

    boost::asio::awaitable<int> until_complete() {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (true) {
            // Whole seconds, cut off, taken before the listings: with a 1 s timeout, a round that
            // starts at 0.9 s counts as 0 and is followed by another.
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_);
            if (co_await step(elapsed)) {
                write_line(options_.progress_fd, completion_line(progress_));
                co_return 0;
            }
            // Looked at after the step, so even a timeout of 0 gets one look, and a rollout found
            // complete in the last round still returns 0.
            if (elapsed >= options_.timeout) {
                write_line(options_.progress_fd,
                           fmt::format("rollout not complete after {}s: {}/{} nodes at {}", elapsed.count(),
                                       progress_.done, progress_.total, progress_.target.value_or("(no target)")));
                co_return 1;
            }
            timer.expires_after(options_.poll_interval);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }

private:
    // One look at the cluster; true when it shows the rollout complete.
    boost::asio::awaitable<bool> step(std::chrono::seconds elapsed) {
        auto listed = co_await nodes_.list({});
        // progress_ keeps the last good round's values, which the timeout message then reports.
        if (!listed) {
            report(fmt::format("listing namespace {} failed: {}", options_.namespace_name, listed.error().display()));
            co_return false;
        }
        // Forgotten on success, so the same fault is reported again if it comes back later.
        last_failure_.clear();
        const std::vector<crd::NodeInstance> nodes = listed->owned_list().items;
        progress_ = summarize(nodes, co_await target_version(nodeoss_));
        // Set after summarize, whose result replaces the whole of progress_.
        progress_.cluster = co_await cluster_facts(client_);
        show(elapsed);
        co_return is_complete(progress_);
    }

    void show(std::chrono::seconds elapsed) {
        // The elapsed time alone changing is no news.
        std::string content = render(progress_, std::chrono::seconds(0));
        if (content == last_shown_) return;
        write_line(options_.progress_fd, render(progress_, elapsed));
        last_shown_ = std::move(content);
    }

    // Once per distinct text, so that a lasting fault does not flood the terminal.
    void report(const std::string& text) {
        if (text == last_failure_) return;
        write_line(options_.progress_fd, "[progress] " + text);
        last_failure_ = text;
    }

    cluster::ClusterClient client_;
    NodeHandle nodes_;
    NodeOSHandle nodeoss_;
    ViewOptions options_;
    Clock::time_point start_ = Clock::now();
    Progress progress_;
    std::string last_shown_;
    std::string last_failure_;
};

}  // namespace

boost::asio::awaitable<int> show_progress(cluster::ClusterClient client, ViewOptions options) {
    // The run lives in this coroutine's frame, so it outlasts every suspension of the member
    // coroutines that use it.
    ProgressRun run(std::move(client), std::move(options));
    co_return co_await run.until_complete();
}

}  // namespace demo
