// Display and debug texts of decoding failures, and the debug quoting of text.
#include <fmt/format.h>

#include <cstdint>

#include "jsonread/decode_error.hpp"
#include "jsonread/debug_text.hpp"

namespace jsonread {
namespace {

constexpr std::uint32_t invalid_byte = 0xFFFFFFFF;

// Decodes one UTF-8 sequence starting at `i`; an invalid byte is taken alone as invalid_byte.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : byte >> 5 == 0x6 ? 2 : byte >> 4 == 0xE ? 3 : byte >> 3 == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
        ++i;
        return invalid_byte;
    }
    std::uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return invalid_byte;
        }
        code = (code << 6) | (next & 0x3F);
    }
    i += length;
    return code;
}

// Control characters, and the Unicode format and separator characters that would hide or
// break text in a log line.
bool printable(std::uint32_t code) {
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return false;
    if (code == 0xAD || code == 0x2028 || code == 0x2029 || code == 0xFEFF) return false;
    if (code >= 0x200B && code <= 0x200F) return false;
    if (code >= 0x202A && code <= 0x202E) return false;
    if (code >= 0x2060 && code <= 0x206F) return false;
    return true;
}

}  // namespace

std::string DecodeError::display() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string DecodeError::debug() const {
    return fmt::format("Error({}, line: {}, column: {})", debug_quote(message), line, column);
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const std::uint32_t code = next_code_point(text, i);
        switch (code) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (code == invalid_byte) {
            out += "\uFFFD";  // shown as the replacement character, like lossy decoding does
        } else if (printable(code)) {
            out.append(text.substr(start, i - start));
        } else {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
        }
    }
    out += '"';
    return out;
}

std::string snake_case(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 4);
    for (const char c : key) {
        if (c >= 'A' && c <= 'Z') {
            if (!out.empty()) out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace jsonread
