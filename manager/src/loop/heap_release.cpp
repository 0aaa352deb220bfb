#include "heap_release.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace controller_loop {

namespace asio = boost::asio;

bool release_freed_heap_once(std::size_t threshold) {
    // Counts the free space of every arena, the worker threads' included.
    if (mallinfo2().fordblks < threshold) return false;
    malloc_trim(0);
    return true;
}

asio::awaitable<void> release_freed_heap() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(heap_release_interval);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        release_freed_heap_once(heap_release_threshold);
    }
}

}  // namespace controller_loop
