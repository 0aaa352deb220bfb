#include "heap_release.hpp"

#include <malloc.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace controller_loop {

namespace asio = boost::asio;

namespace {

// Blocks up to this size come from the heap, so that they can be reused; larger ones (beyond any
// list a cluster holds) get pages of their own.
constexpr int largest_reused_block = 256 * 1024 * 1024;

HeapLook look_at_heap() {
    // Counts every arena, the worker threads' included.
    struct mallinfo2 info = mallinfo2();
    return HeapLook{info.arena, info.uordblks};
}

// Whether the heap holds at least `threshold` beyond `used`.
bool holds_beyond(std::size_t held, std::size_t used, std::size_t threshold) {
    return held > used && held - used >= threshold;
}

}  // namespace

void keep_freed_heap_for_reuse() {
    // Fixed values also turn off the allocator's own adjustment of both.
    mallopt(M_MMAP_THRESHOLD, largest_reused_block);
    mallopt(M_TRIM_THRESHOLD, largest_reused_block);
}

bool HeapUse::unused_beyond(HeapLook look, std::size_t threshold) {
    looks_.push_back(look.in_use);
    if (looks_.size() > heap_looks_remembered) looks_.pop_front();
    if (looks_.size() < heap_looks_remembered) return false;
    const std::size_t most_used = *std::max_element(looks_.begin(), looks_.end());
    return holds_beyond(look.held, most_used, threshold);
}

void BurstWatch::run_started() {
    ++started_;
    ++in_flight_;
    if (in_flight_ > highest_) {
        highest_ = in_flight_;
        burst_open_ = true;
    }
}

bool BurstWatch::run_finished() {
    --in_flight_;
    if (!burst_open_ || in_flight_ > highest_ / burst_end_divisor) return false;
    burst_open_ = false;
    return true;
}

bool BurstWatch::ran_since(std::uint64_t& mark) const {
    const bool ran = in_flight_ > 0 || started_ != mark;
    mark = started_;
    return ran;
}

void release_unused_heap(std::size_t threshold) {
    const HeapLook look = look_at_heap();
    if (holds_beyond(look.held, look.in_use, threshold)) malloc_trim(0);
}

asio::awaitable<void> release_freed_heap(const BurstWatch& runs) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    HeapUse use;
    std::uint64_t runs_seen = 0;
    for (;;) {
        timer.expires_after(heap_look_interval);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        HeapLook look = look_at_heap();
        if (runs.ran_since(runs_seen)) look.in_use = look.held;
        if (use.unused_beyond(look, heap_release_threshold)) {
            malloc_trim(0);
            use.forget();
        }
    }
}

}  // namespace controller_loop
