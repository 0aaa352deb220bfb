#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "heap_release.hpp"

namespace {

using controller_loop::BurstWatch;
using controller_loop::HeapLook;
using controller_loop::HeapUse;
using controller_loop::heap_looks_remembered;

constexpr std::size_t MiB = 1024 * 1024;

// Feeds looks in order; the answer of the last one.
bool after_looks(HeapUse& use, std::initializer_list<HeapLook> looks) {
    bool unused = false;
    for (HeapLook look : looks) unused = use.unused_beyond(look, 4 * MiB);
    return unused;
}

TEST(HeapUse, memory_counts_as_unused_only_when_no_remembered_look_needed_it) {
    static_assert(heap_looks_remembered == 5);
    struct Case {
        const char* what;
        std::initializer_list<HeapLook> looks;
        bool unused;
    };
    const Case cases[] = {
        {"fewer looks than remembered", {{40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}}, false},
        {"a burst that is over", {{40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}}, true},
        {"lists that need the space every few looks",
         {{40 * MiB, 38 * MiB}, {40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}, {40 * MiB, 38 * MiB}, {40 * MiB, 2 * MiB}},
         false},
        {"less unused than the threshold", {{10 * MiB, 7 * MiB}, {10 * MiB, 7 * MiB}, {10 * MiB, 7 * MiB}, {10 * MiB, 7 * MiB}, {10 * MiB, 7 * MiB}}, false},
        {"the last need older than remembered",
         {{40 * MiB, 38 * MiB}, {40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}},
         true},
    };
    for (const Case& c : cases) {
        HeapUse use;
        EXPECT_EQ(after_looks(use, c.looks), c.unused) << c.what;
    }
}

TEST(HeapUse, after_a_release_the_looks_start_afresh) {
    HeapUse use;
    after_looks(use, {{40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}, {40 * MiB, 2 * MiB}});
    use.forget();
    EXPECT_FALSE(use.unused_beyond({40 * MiB, 2 * MiB}, 4 * MiB));
}

// Starts `count` runs.
void start(BurstWatch& watch, int count) {
    for (int i = 0; i < count; ++i) watch.run_started();
}

// Finishes `count` runs; how many runs were still in flight each time the watch saw a burst end.
std::vector<int> finish(BurstWatch& watch, int in_flight, int count) {
    std::vector<int> ends;
    for (int i = 0; i < count; ++i) {
        --in_flight;
        if (watch.run_finished()) ends.push_back(in_flight);
    }
    return ends;
}

TEST(BurstWatch, a_burst_ends_once_when_its_runs_fall_to_an_eighth_of_a_new_high) {
    BurstWatch watch;
    start(watch, 800);
    EXPECT_EQ(finish(watch, 800, 800), std::vector<int>{100});

    // The same load again reaches no new high: its heap is left to the regular looks.
    start(watch, 800);
    EXPECT_TRUE(finish(watch, 800, 800).empty());
    start(watch, 400);
    EXPECT_TRUE(finish(watch, 400, 400).empty());

    // A higher one ends again, counted from its own high.
    start(watch, 1600);
    EXPECT_EQ(finish(watch, 1600, 1600), std::vector<int>{200});
}

TEST(BurstWatch, runs_started_while_a_burst_winds_down_raise_no_new_high_below_it) {
    BurstWatch watch;
    start(watch, 800);
    EXPECT_TRUE(finish(watch, 800, 400).empty());
    start(watch, 300);  // 700 in flight, still below the high of 800
    EXPECT_EQ(finish(watch, 700, 700), std::vector<int>{100});
}

// A run between two looks lives for a fraction of a second: the next look must still hear of it,
// and only that look.
TEST(BurstWatch, a_look_hears_of_every_run_since_the_last_one_even_a_finished_one) {
    BurstWatch watch;
    std::uint64_t mark = 0;
    EXPECT_FALSE(watch.ran_since(mark));
    watch.run_started();
    (void)watch.run_finished();
    EXPECT_TRUE(watch.ran_since(mark));   // started and finished since the last look
    EXPECT_FALSE(watch.ran_since(mark));  // nothing since
    watch.run_started();
    EXPECT_TRUE(watch.ran_since(mark));
    EXPECT_TRUE(watch.ran_since(mark));   // still in flight
    (void)watch.run_finished();
    EXPECT_FALSE(watch.ran_since(mark));
}

}  // namespace
