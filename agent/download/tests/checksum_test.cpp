#include "download/checksum.hpp"

#include <gtest/gtest.h>

namespace download {
namespace {

const std::string digits = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ParseChecksum, accepts_64_hex_digits_in_either_case_with_or_without_the_prefix) {
    struct Row {
        const char* name;
        std::string text;
    };
    std::string upper = digits;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Row rows[] = {
        {"bare", digits},
        {"upper case", upper},
        {"prefixed", "sha256:" + digits},
        {"prefix in capitals", "SHA256:" + upper},
        {"trailing newline from a YAML block", "sha256:" + digits + "\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse_checksum(row.text);
        EXPECT_TRUE(parsed.has_value()) << parsed.error();
        if (!parsed) continue;
        EXPECT_EQ(hex_text(*parsed), digits);
    }
}

TEST(ParseChecksum, refuses_other_forms_saying_what_is_wrong) {
    struct Row {
        const char* name;
        std::string text;
        std::string message;
    };
    const Row rows[] = {
        {"empty", "", "got 0 characters"},
        {"one digit short", digits.substr(1), "got 63 characters"},
        {"one digit long", digits + "0", "got 65 characters"},
        {"short after the prefix", "sha256:abc", "got 3 characters"},
        {"not hex", digits.substr(0, 10) + "g" + digits.substr(11), "the character at position 11 is not hexadecimal"},
        {"not hex after the prefix", "sha256:" + digits.substr(0, 63) + "z",
         "the character at position 71 is not hexadecimal"},
        {"another algorithm", "md5:" + digits, "checksum algorithm \"md5\" is not supported; only sha256 is"},
        {"sha512 prefix", "sha512:" + digits, "checksum algorithm \"sha512\" is not supported"},
        {"empty prefix", ":" + digits, "the text before \":\" is not an algorithm name"},
        {"sha256sum output", digits + "  image.raw", "got 75 characters"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse_checksum(row.text);
        EXPECT_FALSE(parsed.has_value());
        if (parsed) continue;
        EXPECT_NE(parsed.error().find(row.message), std::string::npos) << parsed.error();
    }
}

}  // namespace
}  // namespace download
