#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "heap_release.hpp"

namespace {

TEST(HeapRelease, hands_back_freed_memory_only_when_more_than_the_threshold_lies_free) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
    // Many small blocks, as a burst of runs leaves them: below the size that gets pages of its own.
    // Every other one stays, so that the freed ones lie in holes the allocator keeps by itself.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 32 * 1024; ++i) {
        blocks.push_back(std::make_unique<char[]>(1024));
        blocks.back()[0] = static_cast<char>(i);
    }
    for (std::size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();
    EXPECT_FALSE(controller_loop::release_freed_heap_once(SIZE_MAX));
    EXPECT_TRUE(controller_loop::release_freed_heap_once(8 * 1024 * 1024));
}

}  // namespace
