// Hands freed heap memory back to the system. A burst of runs (thousands waiting on the API
// server at once) grows the heap; when the runs are over, the allocator keeps the freed pages
// for reuse, and the process would stay resident at the burst's size for good.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace controller_loop {

// How often the heap is looked at, and how much of it must lie unused before it is handed back:
// a steady load frees and reuses much less than that between two looks.
inline constexpr std::chrono::seconds heap_release_interval{5};
inline constexpr std::size_t heap_release_threshold = 4 * 1024 * 1024;

// Looks at the heap every interval for as long as the process runs; releases unused pages when
// at least the threshold lies free.
boost::asio::awaitable<void> release_freed_heap();

// One look: releases unused pages when at least `threshold` bytes lie free. True when it did.
bool release_freed_heap_once(std::size_t threshold);

}  // namespace controller_loop
