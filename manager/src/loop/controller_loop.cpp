#include "controller_loop.hpp"

#include <chrono>
#include <deque>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backoff.hpp"
#include "fatal_fault.hpp"
#include "heap_release.hpp"
#include "logging/logger.hpp"
#include "object_cache.hpp"
#include "reconcile_schedule.hpp"
#include "span_executor.hpp"
#include "watch_machine.hpp"

namespace controller_loop {
namespace asio = boost::asio;

namespace {

constexpr std::size_t finished_run_capacity = 100;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using RunExecutor = SpanExecutor<asio::thread_pool::executor_type>;
// any_io_executor keeps an executor of up to three words in place; a wider one would cost an
// allocation for every work guard derived from it, several per run.
static_assert(sizeof(RunExecutor) <= 3 * sizeof(void*));

// The reference the run was started with is not carried: the schedule keeps it while the object
// runs, and the run's end looks it up there by the object's name.
struct FinishedRun {
    controller::SharedNodeOS object;
    logging::SpanRef span;
    ReconcileResult result;
    TimePoint finished_at;
};

using FinishedRunQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, FinishedRun)>;

// Waits until cancel() is called. A steady_timer set to the end of time serves as a wake-up
// signal between coroutines of one executor.
asio::awaitable<void> wait_for_signal(asio::steady_timer& signal, TimePoint until = TimePoint::max()) {
    signal.expires_at(until);
    co_await signal.async_wait(as_tuple_awaitable);
}

void on_task_end(std::string_view where, std::exception_ptr fault) {
    if (fault) report_fatal_fault(where, fault);
}

}  // namespace

class ControllerLoop::State : public std::enable_shared_from_this<ControllerLoop::State> {
public:
    State(asio::any_io_executor loop_executor, LoopParts parts)
        : executor_(std::move(loop_executor)),
          parts_(std::move(parts)),
          machine_(cache_),
          backoff_(*parts_.clock, *parts_.random),
          scheduler_signal_(executor_),
          outcome_signal_(executor_),
          backoff_timer_(executor_),
          finished_runs_(executor_, finished_run_capacity) {}

    void start_once() {
        if (started_) return;
        started_ = true;
        auto self = shared_from_this();
        keep_freed_heap_for_reuse();
        asio::co_spawn(executor_, self->watch(), [](std::exception_ptr e) { on_task_end("the watch", e); });
        asio::co_spawn(executor_, self->run_scheduler(), [](std::exception_ptr e) { on_task_end("the scheduler", e); });
        asio::co_spawn(executor_, self->collect_finished_runs(),
                       [](std::exception_ptr e) { on_task_end("the run collector", e); });
        asio::co_spawn(executor_, release_freed_heap(self->burst_),
                       [](std::exception_ptr e) { on_task_end("the heap release", e); });
    }

    asio::awaitable<std::optional<Outcome>> next_outcome() {
        auto self = shared_from_this();
        // Braced on purpose: GCC 12 miscompiles a co_await statement that is an unbraced body.
        while (outcomes_.empty()) {
            co_await wait_for_signal(outcome_signal_);
        }
        Outcome outcome = std::move(outcomes_.front());
        outcomes_.pop_front();
        co_return outcome;
    }

private:
    void yield_outcome(Outcome outcome) {
        outcomes_.push_back(std::move(outcome));
        outcome_signal_.cancel();
    }

    void wake_scheduler() { scheduler_signal_.cancel(); }

    // The watch: one step of the machine at a time, a back-off pause after each failure.
    asio::awaitable<void> watch() {
        auto self = shared_from_this();
        std::unique_ptr<EventStream> stream;
        for (;;) {
            WatchStep step = co_await watch_step(stream);
            const TimePoint handed_out = parts_.clock->now();
            for (const SharedNodeOS& object : step.requests) {
                schedule_.schedule(NodeOSRef::of(*object), TriggerReason::ObjectUpdated, handed_out);
            }
            if (!step.requests.empty() || step.list_completed) wake_scheduler();
            if (step.failure) {
                yield_outcome(std::unexpected(LoopFailure(WatchFailed{std::move(*step.failure)})));
                backoff_timer_.expires_after(backoff_.next_delay());
                co_await backoff_timer_.async_wait(as_tuple_awaitable);
            }
        }
    }

    asio::awaitable<WatchStep> watch_step(std::unique_ptr<EventStream>& stream) {
        WatchCommand command = machine_.next_command();
        // Leaving Watching drops the stream and with it the connection.
        if (!std::holds_alternative<ReadEvent>(command)) stream.reset();
        NodeOSSource& source = *parts_.source;
        if (auto* list = std::get_if<SendList>(&command)) {
            std::optional<std::string> token = std::move(list->continue_token);
            std::expected<NodeOSList, ClusterFailure> page = co_await source.list_page(std::move(token));
            co_return machine_.on_list_page(std::move(page));
        }
        if (auto* open = std::get_if<OpenWatch>(&command)) {
            std::string version = std::move(open->resource_version);
            auto opened = co_await source.watch(std::move(version));
            if (!opened) co_return machine_.on_watch_opened(std::unexpected(std::move(opened.error())));
            stream = std::move(*opened);
            co_return machine_.on_watch_opened({});
        }
        std::optional<StreamItem> item = co_await stream->next();
        co_return machine_.on_stream_item(std::move(item));
    }

    // The scheduler: starts every runnable request, then sleeps until the next entry comes due
    // or something changes.
    asio::awaitable<void> run_scheduler() {
        auto self = shared_from_this();
        for (;;) {
            schedule_.take_due(parts_.clock->now());
            while (auto request = schedule_.start_next(cache_.ready())) start_run(std::move(*request));
            co_await wait_for_signal(scheduler_signal_, schedule_.next_due().value_or(TimePoint::max()));
        }
    }

    void start_run(ReconcileRequest request) {
        controller::SharedNodeOS object = cache_.find(request.ref);
        if (!object) {
            yield_outcome(std::unexpected(LoopFailure(ObjectMissing{request.ref})));
            schedule_.finish(request.ref);
            return;
        }
        logging::SpanRef span = logging::make_span(
            "reconciling object",
            {{"object.ref", request.ref.display()}, {"object.reason", std::string(text(request.reason))}});
        RunExecutor in_span(parts_.workers, span);
        // The reconcile is spawned as it is, with no coroutine of the loop around it: thousands
        // of runs may wait on the API server at once, and each frame counts. Asio's entry frame
        // holds the completion handler several times over, so it carries only what the run's end
        // needs besides the schedule. Its end is handed to the loop's thread through the queue of
        // finished runs.
        asio::co_spawn(in_span, parts_.reconcile(object, parts_.data),
                       [self = shared_from_this(), object, span = std::move(span)](
                           std::exception_ptr fault, ReconcileResult result) mutable {
                           // An exception escaping `reconcile` ends the process.
                           if (fault) return on_task_end("a reconcile task", fault);
                           FinishedRun run{std::move(object), std::move(span), std::move(result),
                                           self->parts_.clock->now()};
                           self->finished_runs_.async_send(boost::system::error_code{}, std::move(run),
                                                           [](boost::system::error_code) {});
                       });
        burst_.run_started();
    }

    asio::awaitable<void> collect_finished_runs() {
        auto self = shared_from_this();
        for (;;) {
            auto [error, run] = co_await finished_runs_.async_receive(as_tuple_awaitable);
            if (error) co_return;
            take_back(std::move(run));
        }
    }

    void take_back(FinishedRun run) {
        const NodeOSRef ref = schedule_.running_ref(NodeOSRef::of(*run.object));
        std::optional<Outcome> outcome;
        controller::ReconcileAction action;
        TriggerReason reason = TriggerReason::ReconcilerRequestedRetry;
        if (run.result) {
            action = *run.result;
            outcome.emplace(Reconciled{ref, action});
        } else {
            {
                logging::SpanScope in_span(run.span);
                action = parts_.error_policy(run.object, run.result.error(), parts_.data);
            }
            reason = TriggerReason::ErrorPolicyRequestedRetry;
            outcome.emplace(std::unexpected(LoopFailure(ReconcileFailed{std::move(run.result.error()), ref})));
        }
        if (action.requeue_after) {
            schedule_.schedule(ref, reason, requeue_due(run.finished_at, *action.requeue_after, parts_.clock->now()));
        }
        yield_outcome(std::move(*outcome));
        schedule_.finish(ref);
        wake_scheduler();
        if (burst_.run_finished()) release_unused_heap(heap_release_threshold);
    }

    asio::any_io_executor executor_;
    LoopParts parts_;
    ObjectCache cache_;
    ReconcileSchedule schedule_;
    WatchMachine machine_;
    Backoff backoff_;
    asio::steady_timer scheduler_signal_;
    asio::steady_timer outcome_signal_;
    asio::steady_timer backoff_timer_;
    FinishedRunQueue finished_runs_;
    std::deque<Outcome> outcomes_;
    BurstWatch burst_;
    bool started_ = false;
};

ControllerLoop::ControllerLoop(asio::any_io_executor loop_executor, LoopParts parts)
    : state_(std::make_shared<State>(std::move(loop_executor), std::move(parts))) {}

ControllerLoop::~ControllerLoop() = default;
ControllerLoop::ControllerLoop(ControllerLoop&&) noexcept = default;
ControllerLoop& ControllerLoop::operator=(ControllerLoop&&) noexcept = default;

asio::awaitable<std::optional<Outcome>> ControllerLoop::next() {
    state_->start_once();
    co_return co_await state_->next_outcome();
}

}  // namespace controller_loop
