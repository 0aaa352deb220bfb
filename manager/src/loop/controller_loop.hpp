// ControllerLoop: watches the NodeOS objects, keeps their copies, schedules and runs reconciles
// and yields one outcome per finished run and per watch failure.
//
// Three coroutines share the loop's executor, which must be single-threaded (the main thread's
// io_context), so the cache writes, the schedule and the outcome queue need no locks among
// them: the watch (list, watch, back-off), the scheduler (starts due requests) and the
// collector (takes finished runs back, calls error_policy, schedules requeues). Each reconcile
// runs as a task of its own on the worker pool, inside the span "reconciling object", and hands
// its result back through a queue of 100 finished runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "clock.hpp"
#include "controller/contract.hpp"
#include "outcome.hpp"
#include "watch_source.hpp"

namespace controller_loop {

using ReconcileResult = std::expected<controller::ReconcileAction, controller::Error>;
using ReconcileFunction =
    std::function<boost::asio::awaitable<ReconcileResult>(controller::SharedNodeOS, controller::SharedData)>;
using ErrorPolicyFunction = std::function<controller::ReconcileAction(
    controller::SharedNodeOS, const controller::Error&, controller::SharedData)>;

struct LoopParts {
    std::unique_ptr<NodeOSSource> source;
    ReconcileFunction reconcile;
    ErrorPolicyFunction error_policy;
    controller::SharedData data;
    // Where reconciles run: the worker pool.
    boost::asio::thread_pool::executor_type workers;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<RandomSource> random;
};

class ControllerLoop {
public:
    // `loop_executor` must run one handler at a time.
    ControllerLoop(boost::asio::any_io_executor loop_executor, LoopParts parts);
    ~ControllerLoop();
    ControllerLoop(ControllerLoop&&) noexcept;
    ControllerLoop& operator=(ControllerLoop&&) noexcept;

    // The next outcome, in the order runs finish and failures happen; outcomes not yet taken
    // wait in order. Nothing starts before the first call, and the loop never ends on its own.
    // Must be awaited on the loop's executor.
    boost::asio::awaitable<std::optional<Outcome>> next();

    class State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace controller_loop
