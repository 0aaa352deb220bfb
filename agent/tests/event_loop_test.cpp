// A fault that escapes a long-running task ends the agent's event loop with one ERROR line and
// status 1, although other work (the watches) would keep the loop running for ever.
#include "event_loop.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "logging/capture_sink.hpp"

namespace agent {
namespace {

boost::asio::awaitable<void> fail(bool standard) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (standard) throw std::runtime_error("the watch broke");
    throw 42;
}

TEST(EventLoop, a_fault_that_escapes_a_task_ends_the_loop_with_one_error_line) {
    logging::CaptureSink& capture = logging::install_capture_sink();
    struct Row {
        const char* name;
        bool standard;
        const char* message;
    };
    const Row rows[] = {
        {"a standard exception", true, "the agent stopped on an unexpected fault: the watch broke"},
        {"anything else", false, "the agent stopped on an unexpected fault: an exception of an unknown type"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture.clear();
        boost::asio::io_context loop;
        boost::asio::steady_timer watch(loop, std::chrono::hours(1));
        watch.async_wait([](boost::system::error_code) {});
        boost::asio::co_spawn(loop, fail(row.standard), end_loop_on_fault{});

        EXPECT_EQ(run_until_fault(loop), 1);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(row.message), std::string::npos) << lines[0];
    }
}

}  // namespace
}  // namespace agent
