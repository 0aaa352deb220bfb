/*
 * Tests the splitter that cuts a list answer into the raw text of its items, so that one faulty
 * item can be decoded and reported alone. The whole-list decoder serves as the reference for error
 * messages and positions. The other tests cover the scanning of nested and quoted text and the
 * refusal of answers without a complete items array.
 */
#include "list_items.hpp"

#include <string>

#include <gtest/gtest.h>

#include "crd/decode_object.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/resource_list.hpp"

namespace kubectl_nodeos {
namespace {

// Both arguments are pasted in unescaped, so they must already be valid JSON text; spec_body comes
// without its outer braces.
std::string node(const std::string& name, const std::string& spec_body) {
    return R"({"metadata":{"name":")" + name + R"("},"spec":{)" + spec_body + "}}";
}

const std::string good_spec = R"("hostname":"h","status":"idle","upversion":"1","version":"1","upcount":0)";

// Reading each item alone and moving its fault into the answer must give the message and
// position the list reader gives for the same object, in one-line and in pretty-printed answers.
TEST(ListItemsTest, an_item_fault_lands_where_the_list_reader_puts_it) {
    struct Row {
        const char* name;
        std::string answer;
    };
    // The same fields as good_spec without hostname, so decoding this item fails.
    const std::string broken = node("b", R"("status":"idle","upversion":"1","version":"1","upcount":0)");
    const std::vector<Row> rows{
        {"one line", R"({"kind":"NodeInstanceList","metadata":{"resourceVersion":"5"},"items":[)" +
                         node("a", good_spec) + "," + broken + "]}"},
        {"pretty", "{\n  \"metadata\": {},\n  \"items\": [\n    " + node("a", good_spec) + ",\n    " + broken +
                       "\n  ]\n}\n"},
        {"wrong type deep in a later line", "{\"items\":[\n" + node("a", good_spec) + ",\n" +
                                                node("b", R"("hostname":"h","status":"idle","upversion":"1",
"version":"1","upcount":"zero")") + "]}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto whole = crd::decode_list<crd::NodeInstance>(row.answer);
        ASSERT_FALSE(whole);
        auto items = split_list_items(row.answer);
        ASSERT_TRUE(items) << items.error();
        ASSERT_EQ(items->size(), 2u);
        // The first item must decode, which pins the fault on the second.
        EXPECT_TRUE(crd::decode_object<crd::NodeInstance>((*items)[0].text));
        auto alone = crd::decode_object<crd::NodeInstance>((*items)[1].text);
        ASSERT_FALSE(alone);
        // Comparing the displayed text checks message, line and column together, with no position
        // written into the test.
        EXPECT_EQ(place_in_answer(alone.error(), (*items)[1]).display(), whole.error().display());
    }
}

// The brackets and the escaped quote inside strings would end the scan early if it merely counted
// brackets. Items of every JSON shape used here come back without the spaces around them, and the
// array under "after" adds none.
TEST(ListItemsTest, skips_other_keys_and_strings_that_hold_brackets) {
    const std::string answer =
        R"({"metadata":{"continue":"]}{[\"x"},"items":[{"a":"]"} , [1,{"b":[]}],"s",3,null],"after":[1]})";
    auto items = split_list_items(answer);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 5u);
    EXPECT_EQ((*items)[0].text, R"({"a":"]"})");
    EXPECT_EQ((*items)[1].text, R"([1,{"b":[]}])");
    EXPECT_EQ((*items)[2].text, R"("s")");
    EXPECT_EQ((*items)[3].text, "3");
    EXPECT_EQ((*items)[4].text, "null");
}

// Refused are an array cut off before its end, an object without items, and a top-level array. An
// empty items array is a valid list with nothing in it, not an error.
TEST(ListItemsTest, refuses_answers_that_are_not_lists) {
    EXPECT_FALSE(split_list_items(R"({"items":[)"));
    EXPECT_FALSE(split_list_items(R"({"metadata":{}})"));
    EXPECT_FALSE(split_list_items(R"([1,2])"));
    auto empty = split_list_items(R"({"items":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kubectl_nodeos
