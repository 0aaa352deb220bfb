// Running a blocking job (waiting for a child process, hashing a large file) on a thread of its
// own and resuming the calling coroutine on its executor with the job's result, so the event loop
// that keeps the watches alive never stops. The thread exists only while the job runs.
#pragma once

#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent {

template <class Result, class Job>
boost::asio::awaitable<Result> run_blocking(Job job) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto start = [executor](auto handler, Job work) {
        // The guard keeps the event loop running while the job is away from it.
        auto guard = boost::asio::make_work_guard(executor);
        std::thread([handler = std::move(handler), work = std::move(work), guard = std::move(guard)]() mutable {
            Result result = work();
            const auto target = boost::asio::get_associated_executor(handler, guard.get_executor());
            boost::asio::post(target, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        }).detach();
    };
    Result result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
        std::move(start), boost::asio::use_awaitable, std::move(job));
    co_return result;
}

}  // namespace agent
