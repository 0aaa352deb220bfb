#include "content_range.hpp"

#include <gtest/gtest.h>

namespace download::detail {
namespace {

TEST(ContentRange, reads_the_forms_a_server_sends_and_refuses_broken_ones) {
    struct Row {
        const char* field;
        std::optional<ContentRange> expected;
    };
    const Row rows[] = {
        {"bytes 100-199/1000", ContentRange{100, 199, 1000}},
        {"bytes 0-0/1", ContentRange{0, 0, 1}},
        {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
        {"bytes */1000", ContentRange{std::nullopt, std::nullopt, 1000}},
        {"bytes */*", std::nullopt},
        {"bytes 200-100/1000", std::nullopt},
        {"bytes 100-1000/1000", std::nullopt},
        {"bytes 100-/1000", std::nullopt},
        {"bytes -1-5/10", std::nullopt},
        {"items 0-1/2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        const auto parsed = parse_content_range(row.field);
        EXPECT_EQ(parsed.has_value(), row.expected.has_value());
        if (!parsed || !row.expected) continue;
        EXPECT_EQ(parsed->first, row.expected->first);
        EXPECT_EQ(parsed->last, row.expected->last);
        EXPECT_EQ(parsed->total, row.expected->total);
    }
}

}  // namespace
}  // namespace download::detail
