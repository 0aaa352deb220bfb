/*
 * Converts between the text form of a SHA-256 and its 32 bytes. Parsing trims the text, takes off
 * an optional algorithm prefix, checks length and characters, and only then computes the bytes, so
 * each refusal can name its cause. The way back gives lowercase digits without a prefix, which
 * makes its output comparable with that of sha256sum.
 */
#include "download/checksum.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace download {

namespace {

constexpr std::string_view expected_form =
    "checksum must be 64 hexadecimal digits of a SHA-256, optionally prefixed with \"sha256:\"";
constexpr std::size_t digest_digits = 64;

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A value pasted into YAML often keeps a trailing newline; surrounding blanks carry no meaning.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The name before ':' is only repeated when it looks like an algorithm name, so that a stray
// paste does not end up in the message.
std::string unsupported_algorithm(std::string_view name) {
    const bool printable = !name.empty() && name.size() <= 16 && std::ranges::all_of(name, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    });
    if (!printable) return fmt::format("{}; the text before \":\" is not an algorithm name", expected_form);
    return fmt::format("checksum algorithm \"{}\" is not supported; only sha256 is", name);
}

}  // namespace

std::expected<Sha256Digest, std::string> parse_checksum(std::string_view text) {
    std::string_view digits = trimmed(text);
    // Positions in messages count from 1 in the text as given, so they point at the character.
    std::size_t offset = static_cast<std::size_t>(digits.data() - text.data());
    if (const auto colon = digits.find(':'); colon != std::string_view::npos) {
        const std::string_view algorithm = digits.substr(0, colon);
        if (!equal_ignoring_case(algorithm, "sha256")) return std::unexpected(unsupported_algorithm(algorithm));
        digits.remove_prefix(colon + 1);
        // Example: in " sha256:x" the blank gives offset 1 and the prefix adds 7, so the "x" is
        // reported at position 9.
        offset += colon + 1;
    }
    // Blanks after the colon are not trimmed, so "sha256: " before 64 digits counts 65 characters
    // and is refused here.
    if (digits.size() != digest_digits) {
        return std::unexpected(fmt::format("{}; got {} characters", expected_form, digits.size()));
    }
    Sha256Digest digest{};
    // All characters are checked first, so the -1 of hex_value never enters the arithmetic below.
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (hex_value(digits[i]) < 0) {
            return std::unexpected(
                fmt::format("{}; the character at position {} is not hexadecimal", expected_form, offset + i + 1));
        }
    }
    // Two digits make one byte, the high half first: "a7" gives 10 * 16 + 7 = 167.
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<unsigned char>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
    }
    return digest;
}

std::string hex_text(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        // The inverse of the parsing step: 167 >> 4 is 10, "a", and 167 & 0x0f is 7, "7".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

}  // namespace download
