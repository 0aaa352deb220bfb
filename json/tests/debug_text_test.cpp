/*
 * Pins down exact text output for three jobs: quoting a string, printing a record in debug form
 * and rewriting JSON compactly. Two tests walk tables of input and expected text, while the record
 * test fills one value by hand. The record's expected text depends on the field order and secret
 * mark declared in its RecordSpec.
 */
#include <gtest/gtest.h>

#include "jsonread/codecs.hpp"
#include "jsonread/debug_text.hpp"
#include "jsonread/decode.hpp"
#include "sample_record.hpp"

namespace {

TEST(debug_quote, escapes_quotes_backslashes_and_invisible_characters) {
    struct Row {
        std::string_view input;
        std::string_view quoted;
    };
    // The length 4 keeps the NUL in the fourth row, since a view made from a bare literal would
    // end before it. Visible non-ASCII text passes unchanged, while invisible characters become
    // their hex code point: bytes c2 85 give 85.
    const Row rows[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
        {"\x01\x7f", R"("\u{1}\u{7f}")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"\xc2\x85", R"("\u{85}")"},            // NEXT LINE, a C1 control
        {"\xe2\x80\x8b", R"("\u{200b}")"},      // zero-width space
        {"\xff", "\"\xef\xbf\xbd\""},             // an invalid byte shows as U+FFFD
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.quoted);
        EXPECT_EQ(jsonread::debug_quote(row.input), row.quoted);
    }
}

TEST(debug_text, shows_records_nested_with_secrets_hidden) {
    sample::Sample value;
    value.name = "web";
    value.count = -2;
    // A set Phase whose own text is unset prints a None nested inside Some.
    value.status = sample::Phase{};
    value.tags = std::vector<std::string>{"a"};
    value.labels = std::map<std::string, std::string>{{"k", "v"}};
    value.password = "hunter2";
    const std::string text = jsonread::debug_string(value);
    EXPECT_EQ(text,
              R"(Sample { name: "web", count: -2, status: Some(Phase { phase: None }), )"
              R"(tags: Some(["a"]), labels: Some({"k": "v"}), enabled: None, password: "<redacted>" })");
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(compact_json, rewrites_any_value_without_white_space) {
    struct Row {
        std::string_view input;
        std::string_view compact;
    };
    const Row rows[] = {
        {R"( { "f:a" : { "." : { } , "k:{\"n\":1}" : [ 1 , -2 , 2.5 , true , null ] } } )",
         R"({"f:a":{".":{},"k:{\"n\":1}":[1,-2,2.5,true,null]}})"},
        {R"("tab\there\u0001")", R"("tab\there\u0001")"},
        {"[[],{}]", "[[],{}]"},
        {R"({"f:spec" : {"." : {}, "f:on" : [true, false, null]}})",
         R"({"f:spec":{".":{},"f:on":[true,false,null]}})"},
        {R"(["plain", "then \"quoted\""])", R"(["plain","then \"quoted\""])"},
        {"2.0", "2.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        // CompactJson is the codec here, so the decoded string is the value's JSON text: a string
        // keeps its quotes and escapes, and 2.0 keeps its point.
        auto result = jsonread::decode<std::string, jsonread::CompactJson>(row.input);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(*result, row.compact);
    }
}

}  // namespace
