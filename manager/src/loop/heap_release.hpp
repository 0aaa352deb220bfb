// The heap's policy: freed memory is kept for reuse while it is in use now and then, and handed
// back to the system once it has lain unused for a few seconds. A run's lists need the same large
// buffers every few seconds; getting them as fresh pages each time (page faults, the kernel
// clearing them) costs more than the lists' decoding. A burst of runs (thousands waiting on the
// API server at once) grows the heap once; without a release the process would stay resident at
// the burst's size for good. The loop also marks the end of a burst that reached a new high of
// runs in flight; what lies unused then is handed back at once rather than seconds later.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include <boost/asio/awaitable.hpp>

namespace controller_loop {

// How often the heap is looked at, over how many looks its use is remembered, and how much must
// lie unused by all of them before it is handed back.
inline constexpr std::chrono::seconds heap_look_interval{1};
inline constexpr std::size_t heap_looks_remembered = 5;
inline constexpr std::size_t heap_release_threshold = 4 * 1024 * 1024;

// Keeps large freed blocks in the heap instead of giving them back at once, so that they can be
// reused; call once at start-up, before the process allocates much.
void keep_freed_heap_for_reuse();

// What the heap held at one look: memory taken from the system, and the part of it in use.
struct HeapLook {
    std::size_t held = 0;
    std::size_t in_use = 0;
};

// The recent looks, and whether memory lies unused by all of them.
class HeapUse {
public:
    // Remembers the look; true when what the heap holds now exceeds the most any remembered look
    // used by at least the threshold.
    bool unused_beyond(HeapLook look, std::size_t threshold);
    void forget() { looks_.clear(); }

private:
    std::deque<std::size_t> looks_;  // in use, oldest first
};

class BurstWatch;

// Looks at the heap every interval for as long as the process runs, and releases what has lain
// unused long enough. A run's lists live for a fraction of a second, mostly between two looks:
// a look after which a run was in flight counts the whole heap as needed, or the memory every
// run takes again would be handed back between runs and come back as fresh pages each time.
// `runs` must outlive the release.
boost::asio::awaitable<void> release_freed_heap(const BurstWatch& runs);

// A burst of runs ends when the runs in flight fall to the high they reached divided by this.
inline constexpr std::size_t burst_end_divisor = 8;

// The runs in flight, and the end of each burst of them: the moment their number, having reached
// a new high, falls to an eighth of it. Most of the burst's memory is free then, and little is
// left to free after it. A steady load rising and falling between the same bounds reaches no new
// high, so its heap is left to the looks above and not trimmed and refilled round after round.
class BurstWatch {
public:
    void run_started();
    // True once per new high, at the end of the burst that reached it.
    bool run_finished();
    // Whether a run was in flight at any time since `mark` was taken; takes it anew.
    bool ran_since(std::uint64_t& mark) const;

private:
    std::uint64_t started_ = 0;
    std::size_t in_flight_ = 0;
    std::size_t highest_ = 0;
    bool burst_open_ = false;  // a new high reached and its end not yet seen
};

// Hands back to the system what the heap holds unused when that is at least the threshold.
void release_unused_heap(std::size_t threshold);

}  // namespace controller_loop
