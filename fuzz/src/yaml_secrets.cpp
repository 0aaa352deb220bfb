#include "yaml_secrets.hpp"

#include <array>
#include <optional>

namespace fuzz {

namespace {

constexpr std::array<std::string_view, 3> secret_keys = {"token", "password", "client-key-data"};

// True when the word at `at` stands where a mapping key does: first on its line after the
// indentation (and a "- " of a list), or after the "{" or "," of a flow mapping, quoted or not.
// Elsewhere it is part of a value ("https://host:password: 1" holds no password).
bool at_key_position(std::string_view text, std::size_t at) {
    std::size_t i = at;
    if (i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'')) --i;
    while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
    if (i > 0 && text[i - 1] == '-') {
        --i;
        while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
    }
    return i == 0 || text[i - 1] == '\n' || text[i - 1] == '\r' || text[i - 1] == '{' || text[i - 1] == ',';
}

// Where the value after a key starts: past a closing quote of the key, blanks, the colon, blanks
// and an opening quote; none when no colon follows.
std::optional<std::size_t> value_start(std::string_view text, std::size_t after_key) {
    std::size_t i = after_key;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    return i;
}

std::size_t value_end(std::string_view text, std::size_t start) {
    std::size_t end = start;
    while (end < text.size() && std::string_view("\n\r\"' ,}]#").find(text[end]) == std::string_view::npos) ++end;
    return end;
}

// A scalar that YAML reads as null is no text at all; overwriting it would change what it is.
bool reads_as_null(std::string_view value) { return value == "null" || value == "Null" || value == "NULL"; }

void add_secret(std::string_view text, std::size_t start, std::size_t end, std::vector<SecretSpan>& secrets) {
    const auto value = text.substr(start, end - start);
    if (overwritable_secret(value) && !reads_as_null(value)) secrets.push_back({start, end - start});
}

void add_key_values(std::string_view text, std::string_view key, std::vector<SecretSpan>& secrets) {
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        if (!at_key_position(text, at)) continue;
        auto start = value_start(text, at + key.size());
        if (!start) continue;
        add_secret(text, *start, value_end(text, *start), secrets);
    }
}

// The password of "scheme://user:password@host" in a server or proxy-url value.
void add_url_passwords(std::string_view text, std::string_view key, std::vector<SecretSpan>& secrets) {
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        if (!at_key_position(text, at)) continue;
        auto start = value_start(text, at + key.size());
        if (!start) continue;
        const auto url = text.substr(*start, text.find_first_of("\n\r\"' ", *start) - *start);
        const auto scheme_end = url.find("://");
        const auto at_sign = url.find('@');
        if (scheme_end == std::string_view::npos || at_sign == std::string_view::npos || at_sign < scheme_end) continue;
        const auto colon = url.find(':', scheme_end + 3);
        if (colon == std::string_view::npos || colon > at_sign) continue;
        add_secret(text, *start + colon + 1, *start + at_sign, secrets);
    }
}

}  // namespace

std::vector<SecretSpan> kubeconfig_secrets(std::string_view text) {
    std::vector<SecretSpan> secrets;
    for (const auto key : secret_keys) add_key_values(text, key, secrets);
    add_url_passwords(text, "server", secrets);
    add_url_passwords(text, "proxy-url", secrets);
    return secrets;
}

}  // namespace fuzz
