/*
 * Seeds the demo objects with raw POST requests, and plays the node agents through typed resource
 * handles. A run is a polling loop: each step lists the nodes, lets the WorkTracker pick those
 * whose work is due, patches them as finished, and condenses the listing and the NodeOS target
 * into a Progress. That Progress drives both the printed view and the decision to stop. State
 * between polls lives in AgentRun, and everything runs in one chain of awaited coroutines, so it
 * needs no locking.
 */
#include "agent_session.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cluster/resource_handle.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "output.hpp"
#include "progress_view.hpp"
#include "work_tracker.hpp"

namespace demo {
namespace {

using NodeHandle = cluster::ResourceHandle<crd::NodeInstance>;
using NodeOSHandle = cluster::ResourceHandle<crd::NodeOS>;

// Both a failed exchange and an answer outside 200 to 299 give false, each with its own line on
// standard error. `client` and `path` are references held across the suspension, so the caller
// must await the call while both are alive.
boost::asio::awaitable<bool> create(const cluster::ClusterClient& client, const std::string& path, std::string body) {
    cluster::HttpRequest request{"POST", path, {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                                 std::move(body)};
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
        write_line(2, fmt::format("seed: POST {} failed: {}", path, answer.error().display()));
        co_return false;
    }
    if (answer->status < 200 || answer->status > 299) {
        write_line(2, fmt::format("seed: POST {} answered {}: {}", path, answer->status, answer->body));
        co_return false;
    }
    co_return true;
}

// The version the namespace's first update or rollback NodeOS asks for; none while there is
// no such object (or while it cannot be listed).
boost::asio::awaitable<std::optional<std::string>> target_version(const NodeOSHandle& handle) {
    auto listed = co_await handle.list({});
    if (!listed) co_return std::nullopt;
    for (const crd::NodeOS& nodeos : listed->items) {
        if (nodeos.spec.opstype == "update" || nodeos.spec.opstype == "rollback") co_return nodeos.spec.osversion;
    }
    co_return std::nullopt;
}

// Logs a listing failure once per distinct text, so a lasting fault does not flood the terminal.
class FailureNotice {
public:
    explicit FailureNotice(int fd) : fd_(fd) {}
    void report(const std::string& text) {
        if (text == last_) return;
        write_line(fd_, "[agent] " + text);
        last_ = text;
    }
    // Called after a listing that works, so the same fault is reported again if it returns later.
    void clear() { last_.clear(); }

private:
    int fd_;
    std::string last_;
};

// A refused patch is written out and not raised, so one node's failure does not stop the others or
// the run.
boost::asio::awaitable<void> finish(const NodeHandle& handle, const Finished& node, int notice_fd) {
    auto patched = co_await handle.patch(node.name, {}, cluster::PatchKind::Merge, finish_patch(node.version));
    if (!patched) {
        write_line(notice_fd, fmt::format("[agent] {} could not report its {} done: {}", node.name, node.state,
                                          patched.error().display()));
        co_return;
    }
    write_line(notice_fd, fmt::format("[agent] {} finished {}: idle at {}", node.name, node.state, node.version));
}

// One run of the simulated agents: a listing each poll interval, the finishes that are due, and
// the progress view whenever it changes.
class AgentRun {
public:
    // Members initialize in declaration order: both handles read `options` before it is moved into
    // options_, and the tracker and the notice then read the moved-to copy. Declaring options_
    // ahead of the handles would give them a moved-from namespace name.
    AgentRun(cluster::ClusterClient client, AgentOptions options)
        : nodes_(NodeHandle::namespaced(client, options.namespace_name)),
          nodeoss_(NodeOSHandle::namespaced(client, options.namespace_name)),
          options_(std::move(options)),
          tracker_(options_.work_time),
          failures_(options_.notice_fd) {}

    boost::asio::awaitable<int> until_complete() {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (true) {
            // Measured before the step and cut to whole seconds, so 99.9 s counts as 99 and a 100
            // s timeout allows one more poll. The step runs before the timeout check, so even a
            // zero timeout gets one listing, and a rollout completed in the last poll still
            // returns 0.
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_);
            if (co_await step(elapsed)) {
                write_line(options_.progress_fd, completion_line(progress_));
                co_return 0;
            }
            if (elapsed >= options_.timeout) {
                write_line(options_.progress_fd,
                           fmt::format("rollout not complete after {}s: {}/{} nodes at {}", elapsed.count(),
                                       progress_.done, progress_.total, progress_.target.value_or("(no target)")));
                co_return 1;
            }
            // The interval starts after the step ends, so the time between listings is the
            // interval plus the time the requests took.
            timer.expires_after(options_.poll_interval);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }

private:
    // One listing; true when it shows the rollout complete.
    boost::asio::awaitable<bool> step(std::chrono::seconds elapsed) {
        auto listed = co_await nodes_.list({});
        if (!listed) {
            failures_.report(
                fmt::format("listing namespace {} failed: {}", options_.namespace_name, listed.error().display()));
            // progress_ keeps its value from the last good listing, which is what the timeout
            // message then shows.
            co_return false;
        }
        failures_.clear();
        const std::vector<crd::NodeInstance> nodes = listed->owned_list().items;
        for (const Finished& node : tracker_.observe(nodes, Clock::now())) {
            co_await finish(nodes_, node, options_.notice_fd);
        }
        // Uses the listing made before the patches above, so a node finished in this step counts
        // as done at the next poll at the earliest.
        progress_ = summarize(nodes, co_await target_version(nodeoss_));
        show(elapsed);
        co_return is_complete(progress_);
    }

    void show(std::chrono::seconds elapsed) {
        // The elapsed time alone changing is no news.
        std::string content = render(progress_, std::chrono::seconds(0));
        // Compares the view rendered with a fixed zero time; the line printed below is rendered
        // again with the real one.
        if (content == last_shown_) return;
        write_line(options_.progress_fd, render(progress_, elapsed));
        last_shown_ = std::move(content);
    }

    NodeHandle nodes_;
    NodeOSHandle nodeoss_;
    AgentOptions options_;
    WorkTracker tracker_;
    FailureNotice failures_;
    Clock::time_point start_ = Clock::now();
    Progress progress_;
    std::string last_shown_;
};

}  // namespace

// Creates the objects one after another, nodes first, so the NodeOS asks for its version only once
// every node exists. A failure ends the seeding at once and leaves the objects already created in
// place.
boost::asio::awaitable<int> seed_demo(cluster::ClusterClient client, DemoSetup setup) {
    const std::string node_path = crd::collection_path(crd::NodeInstance::identity, setup.namespace_name);
    for (std::string& body : node_instance_bodies(setup)) {
        if (!co_await create(client, node_path, std::move(body))) co_return 1;
    }
    const std::string nodeos_path = crd::collection_path(crd::NodeOS::identity, setup.namespace_name);
    if (!co_await create(client, nodeos_path, nodeos_body(setup))) co_return 1;
    write_line(1, fmt::format("seeded namespace {}: {} nodes at {}, NodeOS asking for {} with concurrent {}",
                              setup.namespace_name, setup.nodes, setup.from_version, setup.to_version,
                              setup.concurrent));
    co_return 0;
}

// `run` lives in this coroutine's frame and until_complete() works through its `this` pointer, so
// it has to be awaited here; returning its awaitable from a plain function would leave that
// pointer dangling.
boost::asio::awaitable<int> run_agents(cluster::ClusterClient client, AgentOptions options) {
    AgentRun run(std::move(client), std::move(options));
    co_return co_await run.until_complete();
}

}  // namespace demo
