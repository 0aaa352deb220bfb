#include "json_secrets.hpp"

#include <optional>
#include <string>

namespace fuzz {

namespace {

// One string token: where its contents start and end (before the closing quote), and whether
// it is closed at all.
struct StringToken {
    std::size_t contents = 0;
    std::size_t end = 0;  // the closing quote, or the end of the text
    bool closed = false;
};

StringToken string_at(std::string_view text, std::size_t open) {
    StringToken token{open + 1, open + 1, false};
    std::size_t i = open + 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    token.end = std::min(i, text.size());
    token.closed = i < text.size();
    return token;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The contents of a string with escapes undone; none when an escape is not one JSON has or
// names a character outside ASCII (no such key can spell "clientkey").
std::optional<std::string> unescape(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        if (++i >= raw.size()) return std::nullopt;
        const char escaped = raw[i];
        if (escaped == 'u') {
            if (i + 4 >= raw.size()) return std::nullopt;
            int code = 0;
            for (std::size_t k = 1; k <= 4; ++k) {
                const int digit = hex_digit(raw[i + k]);
                if (digit < 0) return std::nullopt;
                code = code * 16 + digit;
            }
            if (code >= 0x80) return std::nullopt;
            out += static_cast<char>(code);
            i += 4;
        } else if (std::string_view("\"\\/").find(escaped) != std::string_view::npos) {
            out += escaped;
        } else {
            out += '?';  // \b \f \n \r \t: no letter of the key
        }
    }
    return out;
}

std::size_t skip_json_space(std::string_view text, std::size_t i) {
    while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos) ++i;
    return i;
}

}  // namespace

std::vector<SecretSpan> clientkey_values(std::string_view text) {
    std::vector<SecretSpan> secrets;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        const StringToken key = string_at(text, i);
        if (!key.closed) break;
        i = key.end + 1;
        auto name = unescape(text.substr(key.contents, key.end - key.contents));
        if (!name || *name != "clientkey") continue;
        std::size_t colon = skip_json_space(text, i);
        if (colon >= text.size() || text[colon] != ':') continue;
        std::size_t open = skip_json_space(text, colon + 1);
        if (open >= text.size() || text[open] != '"') continue;
        const StringToken value = string_at(text, open);
        if (!value.closed) break;
        i = value.end + 1;
        const auto contents = text.substr(value.contents, value.end - value.contents);
        if (overwritable_secret(contents)) secrets.push_back({value.contents, contents.size()});
    }
    return secrets;
}

}  // namespace fuzz
