#include "idle_memory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>

namespace agent {
namespace {

// Read-only data spanning many pages, whose content is known.
constexpr std::array<std::uint32_t, 1 << 16> table = [] {
    std::array<std::uint32_t, 1 << 16> values{};
    for (std::uint32_t i = 0; i < values.size(); ++i) values[i] = i * 2654435761U;
    return values;
}();

// Read through a volatile view, so that the sum is taken from memory rather than at compile time.
std::uint64_t sum_of(const std::array<std::uint32_t, 1 << 16>& values) {
    const volatile std::uint32_t* memory = values.data();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) sum += memory[i];
    return sum;
}

long file_pages_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssFile:")) return std::stol(line.substr(8));
    }
    return -1;
}

TEST(IdleMemory, released_program_pages_leave_the_process_and_come_back_intact) {
    const std::uint64_t before = sum_of(table);
    const long resident_before = file_pages_kib();

    const ReleasedMemory released = release_idle_memory();
    const long resident_after = file_pages_kib();

    EXPECT_GE(released.program_bytes, sizeof(table));
    EXPECT_LT(resident_after, resident_before);
    // Read-only data and the code reading it fault back in with their contents unchanged.
    EXPECT_EQ(sum_of(table), before);
    EXPECT_EQ(release_idle_memory().program_bytes, released.program_bytes);
}

}  // namespace
}  // namespace agent
