/*
 * Checks NodeInstanceList, which reads a list answer into items that view text held by the list.
 * The owning reader, decode_list, serves as the reference: both read the same mixed answer, and
 * expect_same compares them item by item. Further tests move the list while its views are in use
 * and read lists without items. The mixed answer combines object and array forms, escapes, nulls
 * and absent fields, so a new form the reader takes belongs there too.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "crd/nodeinstance_list.hpp"

namespace {

using crd::NodeInstanceList;

// Items in every form the reader takes; the views must say what the owning reader says.
const std::string mixed_answer = R"({"kind":"NodeInstanceList","apiVersion":"upgrade.nodeos.dev/v1",)"
    R"("metadata":{"resourceVersion":"7"},"items":[)"
    R"({"metadata":{"name":"plain","labels":{"a":"b"}},"spec":{"hostname":"h1","status":"idle","upversion":"1","version":"1","upcount":3},"status":{"phase":"ready"}},)"
    R"({"metadata":{"name":"esc\"aped","generateName":"g-"},"spec":{"hostname":"caf\u00e9","status":"upd\u0061ting","upversion":"2","version":"1","upcount":0},"status":null},)"
    R"({"metadata":{"generateName":"only-"},"spec":["h3","rollback","0.9","1",-1],"status":{}},)"
    R"([[null,null,null,null,null,null,null,null,null,"arrayed",null,null,null,null,null],{"version":"4","upcount":1,"upversion":"5","status":"idle","hostname":"h4"},{"phase":null}],)"
    R"({"metadata":{},"spec":{"hostname":"","status":"","upversion":"","version":"","upcount":0}})"
    R"(]})";

// Views and owned texts have different types, so the fields are compared one by one. A field added
// to the spec or status needs a line here to be covered.
void expect_same(const crd::ListedNodeInstance& viewed, const crd::NodeInstance& owned) {
    EXPECT_EQ(crd::object_name(viewed.metadata), crd::object_name(owned.metadata));
    EXPECT_EQ(viewed.metadata.name, owned.metadata.name);
    EXPECT_EQ(viewed.metadata.generate_name, owned.metadata.generate_name);
    EXPECT_EQ(viewed.spec.hostname, owned.spec.hostname);
    EXPECT_EQ(viewed.spec.status, owned.spec.status);
    EXPECT_EQ(viewed.spec.upversion, owned.spec.upversion);
    EXPECT_EQ(viewed.spec.version, owned.spec.version);
    EXPECT_EQ(viewed.spec.upcount, owned.spec.upcount);
    // In a helper, ASSERT returns from the helper only, and the calling loop goes on to the next
    // item. It also guards the dereference of viewed.status below, which relies on both sides
    // having a status.
    ASSERT_EQ(viewed.status.has_value(), owned.status.has_value());
    if (owned.status) {
        EXPECT_EQ(viewed.status->phase, owned.status->phase);
    }
}

TEST(nodeinstance_list, views_say_what_the_owning_reader_says_in_every_form) {
    auto whole = crd::decode_list<crd::NodeInstance>(mixed_answer);
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    std::string body = mixed_answer;
    auto list = NodeInstanceList::read(body);
    ASSERT_TRUE(list.has_value()) << list.error().display();
    EXPECT_EQ(list->kind(), "NodeInstanceList");
    EXPECT_EQ(list->api_version(), "upgrade.nodeos.dev/v1");
    EXPECT_EQ(list->metadata().resource_version, "7");
    // The loop indexes both lists with the same i, so unequal sizes must end the test first.
    ASSERT_EQ(list->items().size(), whole->items.size());
    for (std::size_t i = 0; i < whole->items.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same(list->items()[i], whole->items[i]);
        // owned(i) is called between reads of items(), so building an owned copy must leave the
        // views of later items intact.
        auto taken = list->owned(i);
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(crd::debug_text(*taken), crd::debug_text(whole->items[i]));
    }
    // The index just past the last item gives an empty result instead of reading out of range.
    EXPECT_FALSE(list->owned(whole->items.size()).has_value());
    EXPECT_EQ(list->owned_list().items.size(), whole->items.size());
}

TEST(nodeinstance_list, views_stay_valid_when_the_list_moves) {
    std::string body = mixed_answer;
    auto read = NodeInstanceList::read(body);
    ASSERT_TRUE(read.has_value());
    // The texts with escapes live in the list's arena, the others in its body: both must move.
    NodeInstanceList moved = std::move(*read);
    // Assigning an error destroys the list that was moved from. A view still pointing into that
    // object would now dangle, so the checks below cover the views after their first owner is
    // gone.
    read = std::unexpected(jsonread::DecodeError{});
    EXPECT_EQ(crd::object_name(moved.items()[0].metadata), "plain");
    EXPECT_EQ(crd::object_name(moved.items()[1].metadata), "esc\"aped");
    EXPECT_EQ(moved.items()[1].spec.hostname, "caf\xc3\xa9");
    EXPECT_EQ(moved.items()[1].spec.status, "updating");
    // In array form the metadata fields go by position, and the name is the tenth of fifteen
    // values, after nine nulls.
    EXPECT_EQ(crd::object_name(moved.items()[3].metadata), "arrayed");
}

TEST(nodeinstance_list, reads_an_empty_or_null_list) {
    for (const char* answer : {R"({"items":[]})", R"({"items":null})"}) {
        std::string body = answer;
        auto list = NodeInstanceList::read(body);
        ASSERT_TRUE(list.has_value());
        EXPECT_TRUE(list->items().empty());
        // Neither answer has a kind key, so the list falls back to "List".
        EXPECT_EQ(list->kind(), "List");
    }
}

}  // namespace
