/*
 * Checks the three JSON helpers merge_patch, json_patch and sort_keys on small documents, without
 * a server. The two patch functions are driven by tables of JSON text that is parsed afresh for
 * each row, so no row sees another's changes. Merge results are compared directly, while
 * json_patch returns either a value or an error whose malformed flag is checked as well. Patched
 * documents are compared as parsed values, where member order does not count; the sorting test
 * compares serialized text because order is its subject.
 */
#include "json_patch.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace testcluster {
namespace {

namespace json = boost::json;

struct MergeRow {
    const char* name;
    const char* target;
    const char* patch;
    const char* expected;
};

// The examples of RFC 7386, appendix A, plus the shapes a Kubernetes merge patch takes.
TEST(MergePatch, follows_the_rfc_examples) {
    // Only null removes a member; a 0 is stored like any other value, as upcount in the last row
    // shows. In the nested null row the patch's ccc is dropped and leaves bb as an empty object,
    // while the null that the target already held under e stays.
    const MergeRow rows[] = {
        {"replace member", R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
        {"add member", R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
        {"null removes", R"({"a":"b"})", R"({"a":null})", R"({})"},
        {"null removes only that", R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
        {"array replaces array", R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
        {"value replaces array", R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
        {"nested merge", R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
        {"arrays are not merged", R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
        {"non-object patch replaces", R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
        {"object patch on non-object", R"(["a"])", R"({"a":"b"})", R"({"a":"b"})"},
        {"nested null not stored", R"({"e":null})", R"({"a":{"bb":{"ccc":null}}})", R"({"e":null,"a":{"bb":{}}})"},
        {"node instance marking", R"({"spec":{"status":"idle","upversion":"1","upcount":4,"hostname":"h"}})",
         R"({"spec":{"status":"updating","upversion":"2","upcount":0}})",
         R"({"spec":{"status":"updating","upversion":"2","upcount":0,"hostname":"h"}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(merge_patch(json::parse(row.target), json::parse(row.patch)), json::parse(row.expected));
    }
}

// The malformed field matters only in rows that expect a failure. In rows with an expected
// document it is not read.
struct JsonPatchRow {
    const char* name;
    const char* operations;
    const char* expected;  // null: the patch fails
    bool malformed;
};

TEST(JsonPatch, applies_each_operation_and_reports_failures) {
    // The keys a~b and c/d are there for pointer escapes: ~0 stands for a tilde and ~1 for a
    // slash, so /obj/a~0b reaches a~b and /obj/c~1d reaches c/d.
    const char* target = R"({"foo":"bar","list":[1,2,3],"obj":{"a~b":1,"c/d":2}})";
    // The failing rows fix where the line runs: malformed is true when the patch document itself
    // is wrong, such as an unknown op or a pointer without a leading slash, and false when an
    // operation cannot be applied to this target. The index 01 counts as the second kind. With
    // three elements, adding at index 1 shifts the rest, while index 7 lies past the end and
    // fails.
    const JsonPatchRow rows[] = {
        {"add member", R"([{"op":"add","path":"/baz","value":"qux"}])",
         R"({"foo":"bar","list":[1,2,3],"obj":{"a~b":1,"c/d":2},"baz":"qux"})", false},
        {"add into array", R"([{"op":"add","path":"/list/1","value":9}])",
         R"({"foo":"bar","list":[1,9,2,3],"obj":{"a~b":1,"c/d":2}})", false},
        {"append with dash", R"([{"op":"add","path":"/list/-","value":4}])",
         R"({"foo":"bar","list":[1,2,3,4],"obj":{"a~b":1,"c/d":2}})", false},
        {"escaped keys", R"([{"op":"replace","path":"/obj/a~0b","value":5},{"op":"remove","path":"/obj/c~1d"}])",
         R"({"foo":"bar","list":[1,2,3],"obj":{"a~b":5}})", false},
        {"move", R"([{"op":"move","from":"/foo","path":"/moved"}])",
         R"({"list":[1,2,3],"obj":{"a~b":1,"c/d":2},"moved":"bar"})", false},
        {"copy", R"([{"op":"copy","from":"/list/0","path":"/first"}])",
         R"({"foo":"bar","list":[1,2,3],"obj":{"a~b":1,"c/d":2},"first":1})", false},
        {"test passes then replace", R"([{"op":"test","path":"/foo","value":"bar"},{"op":"replace","path":"/foo","value":1}])",
         R"({"foo":1,"list":[1,2,3],"obj":{"a~b":1,"c/d":2}})", false},
        {"test fails", R"([{"op":"test","path":"/foo","value":"baz"}])", nullptr, false},
        {"remove missing", R"([{"op":"remove","path":"/nothing"}])", nullptr, false},
        {"replace missing", R"([{"op":"replace","path":"/nothing","value":1}])", nullptr, false},
        {"index past end", R"([{"op":"add","path":"/list/7","value":1}])", nullptr, false},
        {"leading zero index", R"([{"op":"replace","path":"/list/01","value":1}])", nullptr, false},
        {"add under missing parent", R"([{"op":"add","path":"/a/b","value":1}])", nullptr, false},
        {"move into own child", R"([{"op":"move","from":"/obj","path":"/obj/x"}])", nullptr, false},
        {"unknown op", R"([{"op":"frobnicate","path":"/foo"}])", nullptr, true},
        {"missing value", R"([{"op":"add","path":"/foo"}])", nullptr, true},
        {"bad pointer", R"([{"op":"remove","path":"foo"}])", nullptr, true},
        {"not an array", R"({"op":"remove","path":"/foo"})", nullptr, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = json_patch(json::parse(target), json::parse(row.operations));
        if (row.expected) {
            // This has to be an ASSERT, since the next line dereferences the result. The error
            // message is evaluated only when the check fails, that is, when there is an error to
            // read.
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result, json::parse(row.expected));
        } else {
            // The error may be read only when there is no value, so this check must stop the test
            // before the next line.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().malformed, row.malformed) << result.error().message;
        }
    }
}

TEST(JsonPatch, a_failing_operation_leaves_no_partial_change) {
    json::value target = json::parse(R"({"a":1})");
    // The replace would succeed alone and the remove of the missing b then fails. The target must
    // still hold 1 and not 2, so a caller can go on using its document after a failure.
    auto result = json_patch(target, json::parse(R"([{"op":"replace","path":"/a","value":2},{"op":"remove","path":"/b"}])"));
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(target, json::parse(R"({"a":1})"));
}

TEST(SortKeys, sorts_every_level_and_keeps_array_order) {
    json::value value = json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":3}})");
    // Sorting happens in place and also reaches objects inside arrays: y and x swap within the
    // element of z, while the elements of an array keep their positions.
    sort_keys(value);
    EXPECT_EQ(json::serialize(value), R"({"a":{"c":3,"z":[{"x":2,"y":1}]},"b":1})");
}

}  // namespace
}  // namespace testcluster
