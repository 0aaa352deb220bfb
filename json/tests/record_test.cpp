/*
 * Checks how JSON is decoded into a record: which faults are reported and where, and which inputs
 * are accepted. The fault table compares the complete message, so wording, quoting of the found
 * value and position are all fixed. The field order in the sample's RecordSpec matters twice, as
 * it decides which missing field is named first and which array element fills which field. The
 * last test covers the number formatting that such messages show for a found float.
 */
#include <gtest/gtest.h>

#include "jsonread/cursor.hpp"
#include "jsonread/decode.hpp"
#include "sample_record.hpp"

namespace {

using sample::Sample;

struct FaultRow {
    const char* name;
    std::string_view input;
    const char* display;
};

// Each row fails; the message and its position are checked together.
TEST(record_reader, reports_each_fault_with_message_and_position) {
    // Columns point at the last byte read when the fault is found. In {"count":"2"} the string
    // fills columns 10 to 12, so 12 is reported, but in {"name":[1]} the bracket at column 9 is
    // not yet taken, so 8 is. A repeated key fails at its own closing quote, before its second
    // value is read. Wrong array lengths are reported at the closing bracket with the full count,
    // so one surplus element gives length 8. The two-byte letter in the byte-counting row moves
    // the fault from column 24 to 25.
    const FaultRow rows[] = {
        {"missing field at the closing brace", R"({"name":"a"})",
         "missing field `count` at line 1 column 12"},
        {"first missing field in declaration order", R"({"password":"p"})",
         "missing field `name` at line 1 column 16"},
        {"duplicate at the repeated key's closing quote", R"({"name":"a","name":"b"})",
         "duplicate field `name` at line 1 column 18"},
        {"duplicate even when both values are valid and the first fails later",
         R"({"count":1,"count":2,"name":"x","password":""})",
         "duplicate field `count` at line 1 column 18"},
        {"string for an integer, at its closing quote", R"({"count":"2"})",
         "invalid type: string \"2\", expected i32 at line 1 column 12"},
        {"float for an integer keeps its point", R"({"count":2.0})",
         "invalid type: floating point `2.0`, expected i32 at line 1 column 12"},
        {"float with exponent", R"({"count":2.5e3})",
         "invalid type: floating point `2500.0`, expected i32 at line 1 column 14"},
        {"integer above the 32-bit range", R"({"count":2147483648})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
        {"integer below the 32-bit range", R"({"count":-2147483649})",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 20"},
        {"integer beyond 64 bits unsigned", R"({"count":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected i32 at line 1 column 29"},
        {"null for text", R"({"name":null})",
         "invalid type: null, expected a string at line 1 column 12"},
        {"boolean for text", R"({"name":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {"array for text, before its bracket", R"({"name":[1]})",
         "invalid type: sequence, expected a string at line 1 column 8"},
        {"object for a record, before its brace", R"({"name":"a","count":1,"status":"x"})",
         "invalid type: string \"x\", expected struct Phase at line 1 column 34"},
        {"top-level value of the wrong type", "  42",
         "invalid type: integer `42`, expected struct Sample at line 1 column 4"},
        {"map for a sequence", R"({"tags":{}})",
         "invalid type: map, expected a sequence at line 1 column 8"},
        {"element of a sequence", R"({"tags":["a",7]})",
         "invalid type: integer `7`, expected a string at line 1 column 14"},
        {"map value", R"({"labels":{"a":false}})",
         "invalid type: boolean `false`, expected a string at line 1 column 20"},
        {"string for a boolean, escapes shown in debug form", R"({"enabled":"a\"b\n"})",
         "invalid type: string \"a\\\"b\\n\", expected a boolean at line 1 column 19"},
        {"lines count from one at each line feed",
         "{\n  \"name\": \"a\",\n  \"count\": \"x\"\n}",
         "invalid type: string \"x\", expected i32 at line 3 column 14"},
        {"columns count bytes, not characters", "{\"name\":\"\xc3\xa9\",\"count\":true}",
         "invalid type: boolean `true`, expected i32 at line 1 column 25"},
        {"array form too short, at its closing bracket", R"(["a",1])",
         "invalid length 2, expected struct Sample with 7 elements at line 1 column 7"},
        {"array form too long", R"(["a",1,null,null,null,null,"p",9])",
         "invalid length 8, expected struct Sample with 7 elements at line 1 column 33"},
        {"one-field record names one element", R"({"name":"a","count":1,"status":[]})",
         "invalid length 0, expected struct Phase with 1 element at line 1 column 33"},
        {"a later field's fault ends the reading", R"({"name":"a","count":1,"status":{"phase":3}})",
         "invalid type: integer `3`, expected a string at line 1 column 41"},
    };
    for (const FaultRow& row : rows) {
        // The row's name is added to failures inside this loop pass. A row that decodes without
        // error ends the whole test at the ASSERT below, because there would be no error to
        // inspect.
        SCOPED_TRACE(row.name);
        auto result = jsonread::decode<Sample>(row.input);
        ASSERT_FALSE(result.has_value());
        // Data marks well-formed JSON that does not fit the record, as opposed to the Syntax and
        // Eof kinds for broken text.
        EXPECT_EQ(result.error().kind, jsonread::DecodeErrorKind::Data);
        EXPECT_EQ(result.error().display(), row.display);
    }
}

TEST(record_reader, reads_fields_in_any_order_and_skips_unknown_keys) {
    // Keys match by exact case: "Name" holds an integer, which would be a type fault if it were
    // taken for name. The nested value under "unknown" is passed over whole, and so is "other"
    // inside status.
    auto result = jsonread::decode<Sample>(
        R"({"password":"p","unknown":{"deep":[1,{"x":null}]},"count":-7,"Name":5,)"
        R"("name":"caf\u00e9","status":{"other":1},"tags":["a","b"],"labels":{"k":"1","k":"2"}})");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->name, "caf\xc3\xa9");
    EXPECT_EQ(result->count, -7);
    // An object without known keys still makes a Phase, so status is set while its phase is not.
    // This must hold before the next line dereferences status.
    ASSERT_TRUE(result->status.has_value());
    EXPECT_FALSE(result->status->phase.has_value());
    // An unset optional never equals a plain value, so this also fails if tags was not read.
    EXPECT_EQ(result->tags, (std::vector<std::string>{"a", "b"}));
    // A repeated map key keeps its last value.
    EXPECT_EQ(result->labels, (std::map<std::string, std::string>{{"k", "2"}}));
    EXPECT_FALSE(result->enabled.has_value());
}

TEST(record_reader, takes_null_as_none_for_optional_fields) {
    // Empty text and zero count as present for the required fields. The key labels is left out
    // altogether, which optional fields allow just as they allow null.
    auto result = jsonread::decode<Sample>(
        R"({"name":"","count":0,"status":null,"tags":null,"enabled":null,"password":""})");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_FALSE(result->status.has_value());
    EXPECT_FALSE(result->tags.has_value());
}

TEST(record_reader, reads_the_array_form_in_declaration_order) {
    // Each null holds the place of an unset field: tags and labels are the fourth and fifth
    // elements, so true lands in enabled and "p" in password. Leaving them out would make the
    // array too short.
    auto result = jsonread::decode<Sample>(R"(["n",3,{"phase":"x"},null,null,true,"p"])");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->name, "n");
    EXPECT_EQ(result->count, 3);
    EXPECT_EQ(result->status->phase, "x");
    EXPECT_EQ(result->enabled, true);
    EXPECT_EQ(result->password, "p");
}

}  // namespace

TEST(found_part, floats_use_the_shortest_digits_in_plain_decimal_from_1e_minus_5_to_1e16_else_with_an_exponent) {
    struct Row {
        double value;
        const char* text;
    };
    // The rows sit on both sides of each switch of notation. 0.00001 is still plain, while -2.5e-6
    // takes an exponent; 9999999999999998.0 is the largest double below 1e16, and 1e16 itself
    // takes an exponent. Plain form keeps ".0" on whole numbers, so a float can be told from an
    // integer in a message, but the exponent form adds none.
    const Row rows[] = {
        {2.0, "2.0"},
        {2500.0, "2500.0"},
        {-0.5, "-0.5"},
        {0.0, "0.0"},
        {0.00001, "0.00001"},
        {0.000025, "0.000025"},
        {1000000000000000.0, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e-7, "1e-7"},
        {-2.5e-6, "-2.5e-6"},
        {1.2345678901234568e29, "1.2345678901234568e29"},
        {0.1, "0.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(jsonread::float_text(row.value), row.text);
    }
}
