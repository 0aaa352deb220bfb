#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "jsonread/key_table.hpp"

namespace {

// Keys of every length class the table compares differently: below four bytes, below eight,
// up to sixteen and beyond, including pairs that share their first and last eight bytes.
constexpr std::array<std::string_view, 12> keys{
    "",          "a",           "ab",
    "uid",       "name",        "selfLink",
    "namespace", "generateName", "resourceVersion",
    "deletionGracePeriodSeconds", "deletionXracePeriodSeconds", "creationTimestamp",
};
constexpr jsonread::KeyTable<keys.size()> table{keys};

TEST(key_table, finds_every_key_at_its_index) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // A copy, so that nothing depends on the key standing where the table's own does.
        const std::string key(keys[i]);
        EXPECT_EQ(table.find(key), i) << key;
    }
    static_assert(table.find("namespace") == 6);
}

TEST(key_table, finds_nothing_for_near_misses) {
    const char* misses[] = {
        "b",    "ba",  "abc",      "Name",     "nam",  "names",           "selfLinks",
        "namespacE", "generateNama", "resourceVersio", "deletionGracePeriodSecondz",
        "deletionGracePariodSeconds",  // differs only in a middle byte of a long key
        "deletionYracePeriodSeconds",
    };
    for (const char* miss : misses) EXPECT_EQ(table.find(miss), keys.size()) << miss;
}

}  // namespace
