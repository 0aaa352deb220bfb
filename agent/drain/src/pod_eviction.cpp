/*
 * Lists a node's pods, picks those to evict, and works through them with a bounded number of
 * coroutines. evict_node_pods sets the deadline and builds one EvictionRun; run_workers starts the
 * workers, which each take the next pod, ask for its eviction and watch until it is gone. The
 * ledger records what happens, and outcome_of turns it into the result after the last worker has
 * ended. The first failure wakes the sleeping workers so that they stop; the deadline stops them
 * at their next check.
 */
#include "pod_eviction.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_answer.hpp"
#include "api_requests.hpp"
#include "drain_progress.hpp"
#include "duration_text.hpp"
#include "eviction_answer.hpp"
#include "log_target.hpp"
#include "logging/logger.hpp"
#include "pod_selection.hpp"
#include "transient_retry.hpp"

namespace drain::detail {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// One drain's shared state. Its workers all run on one strand, so none of this needs a lock.
struct EvictionRun {
    // The ledger is built from the member `pods`, because `to_evict` has been moved from by then;
    // `pods` must therefore stay declared before `ledger`.
    EvictionRun(asio::any_io_executor strand, cluster::ClusterClient api, DrainOptions drain_options,
                TimePoint drain_deadline, std::vector<PodFacts> to_evict)
        : client(std::move(api)),
          options(drain_options),
          deadline(drain_deadline),
          pods(std::move(to_evict)),
          ledger(pod_keys(pods)),
          all_done(strand, TimePoint::max()) {}

    cluster::ClusterClient client;
    DrainOptions options;
    TimePoint deadline;
    std::vector<PodFacts> pods;
    // Index of the next pod to hand out. A worker reads and advances it without suspending in
    // between, so no two workers get the same pod.
    std::size_t next_pod = 0;
    DrainLedger ledger;
    std::optional<std::string> failure;  // the first error that ends the drain
    int workers_running = 0;
    // Serves as a signal rather than a clock: it is set never to expire, and the last worker to
    // end cancels it to wake run_workers.
    asio::steady_timer all_done;
    // The pointers refer to timers inside suspended pause_until coroutines, each of which takes
    // its own out before the timer is destroyed.
    std::set<asio::steady_timer*> pauses;  // cancelled when the drain fails, so no worker sleeps on
};

using Run = std::shared_ptr<EvictionRun>;

// Checked between requests; a request already under way is left to finish.
bool stopping(const EvictionRun& run) { return run.failure || Clock::now() >= run.deadline; }

// The first failure is the one reported; later ones, often mere consequences of it, are dropped
// without a log line.
void fail(EvictionRun& run, std::string failure) {
    if (run.failure) return;
    logging::error(log_target, "{}", failure);
    // Set before the cancels, since a woken worker looks at it to learn that it should stop.
    run.failure = std::move(failure);
    for (auto* pause : run.pauses) pause->cancel();
}

// Returns at `until` or early when the drain fails, without telling which; callers ask stopping()
// afterwards.
asio::awaitable<void> pause_until(Run run, TimePoint until) {
    // A failure may have come while this worker was waiting for a response. Its cancels are over
    // by now, so a timer started here would sleep its full time.
    if (run->failure) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    run->pauses.insert(&timer);
    // as_tuple makes a cancelled wait return an error code instead of throwing, so the erase below
    // is reached.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    run->pauses.erase(&timer);
}

// Accepted means the pod still has to be watched until it is gone. Finished means this worker has
// no more to do for it: it is gone, it was refused, or the drain is stopping.
enum class EvictionStep { Accepted, Finished };

asio::awaitable<EvictionStep> evict(Run run, PodFacts pod) {
    const auto key = pod.key();
    logging::info(log_target, "evicting pod {}", key);
    while (true) {
        auto answer = judge_eviction(co_await run->client.send(evict_pod_request(pod.ns, pod.name)));
        if (answer.verdict == EvictionVerdict::Evicted) co_return EvictionStep::Accepted;
        if (answer.verdict == EvictionVerdict::Gone) {
            run->ledger.gone(key);
            logging::info(log_target, "pod {} is gone", key);
            co_return EvictionStep::Finished;
        }
        // A pod already being deleted goes with its namespace: there is nothing to ask for.
        if (answer.verdict == EvictionVerdict::NamespaceTerminating && pod.terminating) co_return EvictionStep::Accepted;
        // Only Refused gets this far without being retried, and one such pod ends the whole drain.
        if (!retried(answer.verdict)) {
            fail(*run, fmt::format("cannot evict pod {}: {}", key, answer.cause));
            co_return EvictionStep::Finished;
        }
        // Recorded before the pause, so that if the deadline comes during it, the timeout message
        // can name what held the pod.
        run->ledger.held(key, answer);
        const auto now = Clock::now();
        const auto again = next_attempt(now, answer, run->options.eviction_retry, run->deadline);
        logging::warn(log_target, "cannot evict pod {} yet (will retry after {}): {}", key,
                      duration_text(std::chrono::duration_cast<std::chrono::milliseconds>(again - now)), answer.cause);
        co_await pause_until(run, again);
        // The pause ends no later than the deadline, so with a 5s retry and 3s left the worker
        // wakes after 3s and stops here without asking again.
        if (stopping(*run)) co_return EvictionStep::Finished;
    }
}

// Gone is a 404, or a pod of the same name with another UID: one its controller made anew.
asio::awaitable<void> wait_until_gone(Run run, PodFacts pod) {
    const auto key = pod.key();
    while (true) {
        auto answer = co_await run->client.send(get_pod_request(pod.ns, pod.name));
        bool gone = false;
        // Comes first because the branches below dereference the answer; they rely on a send
        // without any response counting as transient.
        if (is_transient(answer)) {
            logging::warn(log_target, "cannot read evicted pod {} (will look again): {}", key, failure_text(answer));
        } else if (answer->status == 404) {
            gone = true;
        } else if (answer->status == 200) {
            // A pod that cannot be parsed fails the drain instead of being looked at again, unlike
            // a transient failure.
            auto read = read_pod(answer->body);
            if (!read) {
                fail(*run, fmt::format("cannot read evicted pod {}: {}", key, read.error()));
                co_return;
            }
            gone = read->uid != pod.uid;
        } else {
            fail(*run, fmt::format("cannot read evicted pod {}: {}", key, failure_text(*answer)));
            co_return;
        }
        if (gone) {
            run->ledger.gone(key);
            logging::info(log_target, "pod {} evicted", key);
            co_return;
        }
        co_await pause_until(run, next_poll(Clock::now(), run->options.poll_interval, run->deadline));
        // Leaves without marking the pod gone, so it is reported among the pods left.
        if (stopping(*run)) co_return;
    }
}

asio::awaitable<void> work_through_pods(Run run) {
    while (!stopping(*run) && run->next_pod < run->pods.size()) {
        PodFacts pod = run->pods[run->next_pod++];
        // evict gets a copy because the pod, with its UID, is still needed for the watch. A worker
        // takes no other pod until this one is gone, which keeps the evictions in progress within
        // the number of workers.
        if (co_await evict(run, pod) == EvictionStep::Accepted) co_await wait_until_gone(run, std::move(pod));
    }
}

std::expected<void, DrainFailure> outcome_of(const EvictionRun& run) {
    // A failure outranks the ledger: it is returned even if every pod has gone in the meantime.
    if (run.failure) return std::unexpected(DrainFailure{run.ledger.failure_message(*run.failure), run.ledger.pods_left()});
    if (!run.ledger.done()) {
        auto message = run.ledger.timeout_message(run.options.timeout);
        logging::warn(log_target, "{}", message);
        return std::unexpected(DrainFailure{std::move(message), run.ledger.pods_left()});
    }
    logging::info(log_target, "all {} pod{} evicted", run.pods.size(), run.pods.size() == 1 ? "" : "s");
    return {};
}

// Runs on the strand: the workers it starts and their completions share it.
asio::awaitable<std::expected<void, DrainFailure>> run_workers(Run run) {
    const auto executor = co_await asio::this_coro::executor;
    // The worker count lies between 1 and the number of pods: parallel 0 gives 1, and parallel 10
    // with 3 pods gives 3. There must be at least one pod, as clamp is undefined when its upper
    // bound is below the lower.
    const auto workers = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(run->options.parallel, 1)), 1,
                                                 run->pods.size());
    // Set in full before the first start, so a worker that ends quickly cannot bring the count to
    // zero while others are yet to start.
    run->workers_running = static_cast<int>(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        asio::co_spawn(executor, work_through_pods(run), [run](std::exception_ptr thrown) {
            // An exception becomes an ordinary failure, which stops the other workers and still
            // lets the pods left be reported.
            if (thrown) fail(*run, "the drain stopped on an unexpected internal error");
            if (--run->workers_running == 0) run->all_done.cancel();
        });
    }
    // If all workers have already ended, their cancel found no wait to end, and waiting now would
    // last forever.
    if (run->workers_running > 0) co_await run->all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return outcome_of(*run);
}

asio::awaitable<std::expected<std::vector<PodFacts>, std::string>> list_node_pods(const cluster::ClusterClient& client,
                                                                                  std::string node, Clock::time_point deadline) {
    std::vector<PodFacts> pods;
    std::string continue_token;
    do {
        // A server whose pages never end (or end after the deadline) must not hold the drain past it.
        if (!continue_token.empty() && Clock::now() >= deadline) {
            co_return std::unexpected(fmt::format(
                "cannot list the pods of node {}: the list still went on when the drain's deadline came", node));
        }
        // The first page is asked for even with the deadline already past. If the server fills its
        // pages, 1200 pods take three requests, of 500, 500 and 200.
        auto answer = co_await send_through_passing_failures(client, list_node_pods_request(node, continue_token), deadline);
        if (!answer || answer->status != 200) {
            co_return std::unexpected(fmt::format("cannot list the pods of node {}: {}", node, failure_text(answer)));
        }
        auto page = read_pod_page(answer->body);
        // One unreadable page discards the whole list, so the drain does not go on with only part
        // of the pods.
        if (!page) co_return std::unexpected(fmt::format("cannot list the pods of node {}: {}", node, page.error()));
        std::move(page->pods.begin(), page->pods.end(), std::back_inserter(pods));
        continue_token = std::move(page->continue_token);
    } while (!continue_token.empty());
    co_return pods;
}

// What the selection leaves out or lets through against kubectl's defaults, for the log.
void log_selection(std::string_view node, const PodSelection& selection, bool evict_unmanaged) {
    if (!selection.left.empty()) {
        logging::info(log_target, "leaving DaemonSet and mirror pods on node {}: {}", node,
                      pod_list_text(pod_keys(selection.left)));
    }
    if (evict_unmanaged && !selection.unmanaged.empty()) {
        logging::warn(log_target, "evicting pods that declare no controller: {}", pod_list_text(pod_keys(selection.unmanaged)));
    }
}

}  // namespace

asio::awaitable<std::expected<void, DrainFailure>> evict_node_pods(cluster::ClusterClient client, std::string node,
                                                                   DrainOptions options) {
    // Taken before the listing, so time spent on the list comes out of the same timeout as the
    // evictions.
    const auto deadline = Clock::now() + options.timeout;
    auto listed = co_await list_node_pods(client, node, deadline);
    if (!listed) {
        logging::error(log_target, "{}", listed.error());
        // The list of pods left stays empty here, as it is not known which pods the node has.
        co_return std::unexpected(DrainFailure{std::move(listed.error()), {}});
    }
    auto selection = select_pods(*listed, options.evict_unmanaged);
    log_selection(node, selection, options.evict_unmanaged);
    // Decided before the first eviction request, so a refused drain has not evicted anything. The
    // failure lists only the pods that caused the refusal.
    if (!selection.unmanaged.empty() && !options.evict_unmanaged) {
        auto refusal = unmanaged_refusal(selection.unmanaged);
        logging::error(log_target, "{}", refusal);
        co_return std::unexpected(DrainFailure{std::move(refusal), pod_keys(selection.unmanaged)});
    }
    // Also upholds what run_workers needs: a run has at least one pod.
    if (selection.evict.empty()) {
        logging::info(log_target, "no pods to evict on node {}", node);
        co_return std::expected<void, DrainFailure>();
    }
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto run = std::make_shared<EvictionRun>(strand, std::move(client), options, deadline, std::move(selection.evict));
    // Starting run_workers on the strand puts its workers there too, since they are spawned on the
    // executor it finds itself on. The caller resumes on its own executor once the outcome is
    // known.
    co_return co_await asio::co_spawn(strand, run_workers(run), asio::use_awaitable);
}

}  // namespace drain::detail
