/*
 * Checks that work run through a SpanExecutor sees its span as the current one, and that the
 * worker thread is outside it afterwards. The executor pairs a thread pool's executor with a span.
 * Handlers run on pool threads and pass what they saw through a promise, so the expectations are
 * checked on the test's own thread, which blocks on the future until then.
 */
#include "span_executor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logger.hpp"

namespace controller_loop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using PoolSpanExecutor = SpanExecutor<asio::thread_pool::executor_type>;

// Makes a new object on each call. Spans are compared by identity, so two with the same name are
// not equal.
logging::SpanRef span_named(const char* name) {
    return std::make_shared<const logging::Span>(logging::Span{name, {}, nullptr});
}

TEST(SpanExecutor, a_coroutine_is_in_its_span_after_every_resumption_on_any_worker) {
    asio::thread_pool workers(3);
    auto span = span_named("reconciling object");
    std::promise<std::vector<bool>> seen;

    asio::co_spawn(
        PoolSpanExecutor(workers.get_executor(), span),
        [&span]() -> asio::awaitable<std::vector<bool>> {
            std::vector<bool> in_span;
            // Built on the coroutine's own executor, so each completed wait resumes through the
            // SpanExecutor, on whichever of the three workers is free.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int i = 0; i < 20; ++i) {
                in_span.push_back(logging::current_span() == span);
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            in_span.push_back(logging::current_span() == span);
            co_return in_span;
        },
        [&seen](std::exception_ptr, std::vector<bool> in_span) { seen.set_value(std::move(in_span)); });

    std::vector<bool> in_span = seen.get_future().get();
    // 20 readings before the waits and one after the last wait make 21.
    EXPECT_EQ(in_span, std::vector<bool>(21, true));

    // The worker threads are back outside any span between handlers.
    std::promise<logging::SpanRef> outside;
    // Posted to the pool itself and not through the SpanExecutor, so it sees what the thread is
    // left with.
    asio::post(workers, [&outside] { outside.set_value(logging::current_span()); });
    EXPECT_EQ(outside.get_future().get(), nullptr);
    workers.join();
}

TEST(SpanExecutor, required_and_preferred_executors_keep_the_span_and_equality_follows_both_parts) {
    asio::thread_pool workers(1);
    auto span = span_named("a");
    PoolSpanExecutor executor(workers.get_executor(), span);

    // Requiring a property yields a new executor, which has to carry the span along.
    auto never = asio::require(executor, asio::execution::blocking.never);
    EXPECT_EQ(never.span(), span);
    {
        // A tracked executor counts as work: it must be gone before the pool can be joined.
        auto tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        EXPECT_EQ(tracked.span(), span);
    }
    EXPECT_EQ(asio::query(never, asio::execution::blocking), asio::execution::blocking.never);
    // Comparing addresses shows that the query reaches the wrapped executor and names this very
    // pool.
    EXPECT_EQ(&asio::query(executor, asio::execution::context), &workers);

    EXPECT_EQ(executor, PoolSpanExecutor(workers.get_executor(), span));
    // Same pool and same span name, yet another span object, so the two differ.
    EXPECT_NE(executor, PoolSpanExecutor(workers.get_executor(), span_named("a")));

    // Usable wherever Asio takes a polymorphic I/O executor.
    asio::any_io_executor any = executor;
    std::promise<logging::SpanRef> inside;
    // The type is erased here, and the handler still has to run inside the span.
    asio::post(any, [&inside] { inside.set_value(logging::current_span()); });
    EXPECT_EQ(inside.get_future().get(), span);
    workers.join();
}

}  // namespace
}  // namespace controller_loop
