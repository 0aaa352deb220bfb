#include "free_space.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace download::detail {
namespace {

TEST(FreeSpace, sizes_read_as_people_write_them) {
    struct Row {
        std::uint64_t bytes;
        const char* text;
    };
    const Row rows[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {std::uint64_t{16} << 30, "16.0 GiB"},
        {std::uint64_t{1} << 60, "1.0 EiB"},
        {std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"},
    };
    for (const auto& row : rows) EXPECT_EQ(size_text(row.bytes), row.text) << row.bytes;
}

TEST(FreeSpace, a_folder_that_is_not_there_says_so) {
    const auto free = free_bytes("/nonexistent-nodeos-folder/x");
    ASSERT_FALSE(free.has_value());
    EXPECT_NE(free.error().find("cannot learn the free space of /nonexistent-nodeos-folder/x"), std::string::npos)
        << free.error();
    EXPECT_TRUE(free_bytes("/tmp").has_value());
}

}  // namespace
}  // namespace download::detail
