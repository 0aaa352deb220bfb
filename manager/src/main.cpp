// The operator process: builds the runtime (the main thread for the loop, one worker thread per
// processor for reconciles and HTTP connections), installs the logger, creates the cluster
// client and the NodeOS handle, and logs every outcome of the controller loop. There is no
// shutdown handling: SIGINT and SIGTERM end the process with their default action.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cluster/client.hpp"
#include "cluster/resource_handle.hpp"
#include "controller/contract.hpp"
#include "controller_loop.hpp"
#include "fatal_fault.hpp"
#include "logging/logger.hpp"
#include "nodeos_watch_source.hpp"
#include "outcome_text.hpp"
#include "startup.hpp"

namespace {

namespace asio = boost::asio;
using controller_loop::StartupError;
using controller_loop::entry_target;

asio::awaitable<std::expected<void, StartupError>> run_operator(asio::thread_pool::executor_type workers) {
    if (auto installed = controller_loop::install_process_logger(); !installed) {
        co_return std::unexpected(installed.error());
    }
    auto client = cluster::ClusterClient::from_environment(workers);
    if (!client) co_return std::unexpected(StartupError{client.error().debug()});
    auto data = std::make_shared<const controller::Data>(controller::Data{*client});
    logging::info(entry_target, "start manager!");

    auto handle = cluster::ResourceHandle<crd::NodeOS>::all(*client);
    logging::info(entry_target, "Operator Api object created!");

    // Kept apart from the co_await: GCC 12 mishandles temporaries in a full expression that
    // also suspends.
    const asio::any_io_executor main_executor = co_await asio::this_coro::executor;
    controller_loop::LoopParts parts{
        controller_loop::make_nodeos_source(std::move(handle)),
        controller::reconcile,
        controller::error_policy,
        data,
        workers,
        std::make_shared<controller_loop::SteadyClock>(),
        std::make_shared<controller_loop::SystemRandomSource>(),
    };
    controller_loop::ControllerLoop loop(main_executor, std::move(parts));
    while (std::optional<controller_loop::Outcome> outcome = co_await loop.next()) {
        controller_loop::log_outcome(*outcome);
    }
    logging::info(entry_target, "Controller of operator manager for_each end!");
    co_return std::expected<void, StartupError>{};
}

// SIGTERM and SIGINT end the operator at once, with no shutdown of its own. As the first process
// of a container (process 1 of its PID namespace) the kernel does not apply their default action,
// so there the operator ends itself the same way: at once, with the status a shell reports for
// such a signal.
void end_at_once_on_termination_as_process_one() {
    if (::getpid() != 1) return;
    auto end_at_once = [](int signal_number) { std::_Exit(128 + signal_number); };
    std::signal(SIGTERM, end_at_once);
    std::signal(SIGINT, end_at_once);
}

unsigned worker_count() {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    end_at_once_on_termination_as_process_one();
    controller_loop::install_fatal_fault_handlers();

    // Declared first so that it is destroyed last: work left on the workers belongs to it.
    asio::io_context main_thread(1);
    std::optional<asio::thread_pool> workers;
    try {
        workers.emplace(worker_count());
    } catch (const std::exception& failure) {
        controller_loop::end_with_fatal_fault(std::string("Failed building the Runtime: ") + failure.what());
    }

    std::optional<std::expected<void, StartupError>> result;
    asio::co_spawn(main_thread, run_operator(workers->get_executor()),
                   [&result](std::exception_ptr fault, std::expected<void, StartupError> finished) {
                       if (fault) controller_loop::report_fatal_fault("the main task", fault);
                       result = std::move(finished);
                   });
    main_thread.run();

    // The main task ends only on a start-up failure or, never in practice, when the loop ends.
    workers->stop();
    workers->join();
    if (result && !*result) {
        controller_loop::report_startup_error(result->error());
        return controller_loop::startup_failure_status;
    }
    return EXIT_SUCCESS;
}
