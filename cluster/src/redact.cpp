#include "redact.hpp"

#include <cctype>

namespace cluster::detail {

namespace {

constexpr std::string_view secret_key = "clientkey";

// The end of the string token that starts with the quote at `open` (one past the closing quote,
// or the end of the text when it is cut off).
std::size_t string_end(std::string_view text, std::size_t open) {
    std::size_t i = open + 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            i += 2;
        } else if (text[i] == '"') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return text.size();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key's text with escapes undone, as far as ASCII goes: a key spelt with \u escapes is still
// recognised.
std::string unescaped(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            out += raw[i];
            continue;
        }
        char escaped = raw[++i];
        if (escaped == 'u' && i + 4 < raw.size()) {
            int code = 0;
            bool valid = true;
            for (std::size_t k = 1; valid && k <= 4; ++k) {
                int digit = hex_value(raw[i + k]);
                valid = digit >= 0;
                code = code * 16 + digit;
            }
            if (valid && code < 0x80) {
                out += static_cast<char>(code);
                i += 4;
                continue;
            }
        }
        out += '\\';
        out += escaped;
    }
    return out;
}

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

// The end of the JSON value starting at `start`; tolerant of cut-off and malformed text.
std::size_t value_end(std::string_view text, std::size_t start) {
    if (start >= text.size()) return start;
    if (text[start] == '"') return string_end(text, start);
    if (text[start] == '{' || text[start] == '[') {
        int depth = 0;
        std::size_t i = start;
        while (i < text.size()) {
            char c = text[i];
            if (c == '"') {
                i = string_end(text, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return text.size();
    }
    // A bare value (a number, a literal, or junk) ends where a JSON token would, also at a
    // quote: taking the quote in would pair every later quote the other way round, and a
    // "clientkey" key right after it would pass for the inside of a string.
    std::size_t i = start;
    while (i < text.size() && std::string_view(",}] \t\r\n\"").find(text[i]) == std::string_view::npos) {
        ++i;
    }
    return i;
}

}  // namespace

std::string redact_client_keys(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        std::size_t end = string_end(text, i);
        out.append(text.substr(i, end - i));
        std::size_t after = skip_space(text, end);
        bool is_secret_key = end - i >= 2 && text[end - 1] == '"' &&
                             unescaped(text.substr(i + 1, end - i - 2)) == secret_key;
        if (!is_secret_key || after >= text.size() || text[after] != ':') {
            i = end;
            continue;
        }
        std::size_t value_start = skip_space(text, after + 1);
        out.append(text.substr(end, value_start - end));
        out.append(redacted_placeholder);
        i = value_end(text, value_start);
    }
    return out;
}

}  // namespace cluster::detail
