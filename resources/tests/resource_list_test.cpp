/*
 * Checks how a list answer is decoded, through three readers: decode_list, which keeps the items,
 * check_list, which only validates them, and NodeInstanceList::read, which gives views. Good
 * answers are checked for item order, list metadata and defaults; for each bad answer all three
 * readers must give the same message at the same position.
 */
#include <gtest/gtest.h>

#include <string>

#include "crd/nodeinstance.hpp"
#include "crd/nodeinstance_list.hpp"
#include "crd/nodeos.hpp"
#include "crd/resource_list.hpp"

namespace {

using crd::NodeInstance;

// Builds one complete NodeInstance with upcount 0. The name and state go into the JSON unescaped,
// so they must not hold quotes or backslashes.
std::string item(std::string_view name, std::string_view state) {
    return std::string(R"({"metadata":{"name":")") + std::string(name) +
           R"("},"spec":{"hostname":"h","status":")" + std::string(state) +
           R"(","upversion":"1","version":"1","upcount":0}})";
}

TEST(list_reader, reads_items_in_order_with_list_metadata) {
    // "b" stands before "a" so that a reader which sorted the items by name would fail.
    const std::string answer = R"({"kind":"NodeInstanceList","apiVersion":"upgrade.nodeos.dev/v1",)"
                               R"("metadata":{"resourceVersion":"99","continue":"tok",)"
                               R"("remainingItemCount":5},"items":[)" +
                               item("b", "idle") + "," + item("a", "updating") + "]}";
    auto list = crd::decode_list<NodeInstance>(answer);
    ASSERT_TRUE(list.has_value()) << list.error().display();
    EXPECT_EQ(list->kind, "NodeInstanceList");
    EXPECT_EQ(list->api_version, "upgrade.nodeos.dev/v1");
    EXPECT_EQ(list->metadata.resource_version, "99");
    EXPECT_EQ(list->metadata.continue_token, "tok");
    EXPECT_EQ(list->metadata.remaining_item_count, 5);
    ASSERT_EQ(list->items.size(), 2u);
    EXPECT_EQ(list->items[0].metadata.name, "b");
    EXPECT_EQ(list->items[1].spec.status, "updating");
}

TEST(list_reader, accepts_the_minimal_answers) {
    struct Row {
        const char* name;
        std::string_view answer;
        const char* api_version;
        const char* kind;
    };
    // Defaults are "v1" and "List". apiVersion and kind are taken as a pair or not at all: a kind
    // alone, or one beside a numeric apiVersion, leaves both defaults. A null "items" counts as an
    // empty list, while an absent one is an error in the next test.
    const Row rows[] = {
        {"empty items", R"({"items":[]})", "v1", "List"},
        {"null items", R"({"items":null,"metadata":{}})", "v1", "List"},
        {"kind without apiVersion is not taken", R"({"kind":"X","items":[]})", "v1", "List"},
        {"apiVersion not a string: neither is taken",
         R"({"apiVersion":1,"kind":"X","items":[]})", "v1", "List"},
        {"both strings are taken", R"({"items":[],"apiVersion":"a/v1","kind":"K"})", "a/v1", "K"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto list = crd::decode_list<crd::NodeOS>(row.answer);
        ASSERT_TRUE(list.has_value()) << list.error().display();
        EXPECT_TRUE(list->items.empty());
        EXPECT_FALSE(list->metadata.resource_version.has_value());
        EXPECT_EQ(list->api_version, row.api_version);
        EXPECT_EQ(list->kind, row.kind);
    }
}

TEST(list_reader, fails_the_whole_list_on_one_bad_part) {
    struct Row {
        const char* name;
        std::string answer;
        const char* display;
    };
    const Row rows[] = {
        {"items absent", R"({"metadata":{}})", "missing field `items` at line 1 column 15"},
        {"items twice", R"({"items":[],"items":[]})", "duplicate field `items` at line 1 column 19"},
        {"metadata twice", R"({"metadata":{},"metadata":{},"items":[]})",
         "duplicate field `metadata` at line 1 column 25"},
        {"items not a sequence", R"({"items":{}})",
         "invalid type: map, expected a sequence at line 1 column 9"},
        {"metadata of the wrong shape", R"({"metadata":{"remainingItemCount":"5"},"items":[]})",
         "invalid type: string \"5\", expected i64 at line 1 column 37"},
        {"answer not an object", R"( [{"items":[]}])",
         "invalid type: sequence, expected struct ResourceList at line 1 column 1"},
        {"answer is null", "null", "invalid type: null, expected struct ResourceList at line 1 column 4"},
        {"second item lacks upcount",
         "{\"items\":[\n" + item("a", "idle") + ",\n" +
             R"({"metadata":{},"spec":{"hostname":"h","status":"idle","upversion":"1","version":"1"}})" +
             "\n]}",
         "missing field `upcount` at line 3 column 84"},
        {"a label value not a string",
         R"({"items":[{"metadata":{"labels":{"a":"b","c":1}},"spec":{"hostname":"h","status":"idle","upversion":"1","version":"1","upcount":0}}]})",
         "invalid type: integer `1`, expected a string at line 1 column 46"},
        {"a managed fields entry of the wrong shape",
         R"({"items":[{"metadata":{"managedFields":[{"fieldsV1":{"f:x":{}},"time":7}]},"spec":[]}]})",
         "invalid type: integer `7`, expected a string at line 1 column 71"},
        {"spec in the array form, one short",
         R"({"items":[{"metadata":{},"spec":["h","idle","1","1"]}]})",
         "invalid length 4, expected struct NodeInstanceSpec with 5 elements at line 1 column 52"},
        {"upcount beyond i32", R"({"items":[{"metadata":{},"spec":{"hostname":"h","status":"idle","upversion":"1","version":"1","upcount":2147483648}}]})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 114"},
        {"a spec field twice", R"({"items":[{"metadata":{},"spec":{"status":"idle","status":"idle"}}]})",
         "duplicate field `status` at line 1 column 57"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An error in one item leaves no partial list: the result holds either the list or the
        // error.
        auto list = crd::decode_list<NodeInstance>(row.answer);
        ASSERT_FALSE(list.has_value());
        EXPECT_EQ(list.error().display(), row.display);
        // Checking without keeping the items finds the same fault.
        auto checked = crd::check_list<NodeInstance>(row.answer);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().display(), row.display);
        // So does the list of views.
        std::string body = row.answer;
        // The reader gets a copy it could change, while row.answer stays as the text to compare
        // with. On failure the copy must come back untouched.
        auto viewed = crd::NodeInstanceList::read(body);
        ASSERT_FALSE(viewed.has_value());
        EXPECT_EQ(viewed.error().display(), row.display);
        EXPECT_EQ(body, row.answer);  // left with the caller
    }
    // The same three-line layout with both items complete passes, so the failures above come from
    // the faults and not from the newlines.
    EXPECT_TRUE(crd::check_list<NodeInstance>("{\"items\":[\n" + item("a", "idle") + ",\n" + item("b", "updating") + "]}"));
}

}  // namespace
