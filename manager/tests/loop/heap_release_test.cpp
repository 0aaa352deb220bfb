#include <cstddef>

#include <gtest/gtest.h>

#include "heap_release.hpp"

namespace {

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

}  // namespace
