/*
 * Reports broken properties by printing them and aborting, and works out whether an output depends
 * on a secret of its input. For the second, the secrets are overwritten with other characters of
 * the same kind, and a value counts as leaked when it shows in the output of the original input
 * but not in that of the changed one. Replacing keeps every byte position, so the spans found in
 * the original stay valid.
 */
#include "properties.hpp"

#include <cstdio>
#include <cstdlib>

#include "jsonread/decode_error.hpp"

namespace fuzz {

namespace {

constexpr std::string_view secret_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=._-";

// Another letter of the same case or another digit; the punctuation stays, so a replaced value
// keeps its shape (base64 padding, dots of a token) and reads the same way.
char other_byte(char c) {
    // Each range wraps at its end, so "Az9=" becomes "Ba0=".
    if (c >= 'a' && c <= 'z') return c == 'z' ? 'a' : static_cast<char>(c + 1);
    if (c >= 'A' && c <= 'Z') return c == 'Z' ? 'A' : static_cast<char>(c + 1);
    if (c >= '0' && c <= '9') return c == '9' ? '0' : static_cast<char>(c + 1);
    return c;
}

std::string_view secret_text(std::string_view input, const SecretSpan& secret) {
    return input.substr(secret.offset, secret.length);
}

}  // namespace

void require(bool holds, std::string_view property, std::string_view evidence) {
    if (holds) return;
    // A string_view need not end in a null byte, so its length is passed as the precision, which
    // printf takes as an int.
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(property.size()), property.data());
    if (!evidence.empty()) {
        std::fprintf(stderr, "evidence: %s\n", jsonread::debug_quote(evidence.substr(0, 4096)).c_str());
    }
    std::abort();
}

void require_position_inside(const jsonread::DecodeError& failure, std::string_view text) {
    std::size_t lines = 1;
    std::size_t line_start = 0;
    std::size_t failing_line_length = 0;
    bool found = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n') continue;
        if (lines == failure.line) {
            failing_line_length = i - line_start;
            found = true;
        }
        if (i < text.size()) {
            ++lines;
            line_start = i + 1;
        }
    }
    const std::string shown = failure.debug();
    require(failure.line >= 1 && found, "the failure's line lies between 1 and the number of lines", shown);
    // Equality is allowed, as a failure may sit just past the last byte of its line.
    require(failure.column <= failing_line_length, "the failure's column lies within its line", shown);
    require(!failure.message.empty() && failure.message.find('\n') == std::string::npos,
            "a failure carries one message of one line", shown);
}

bool overwritable_secret(std::string_view value) {
    // A shorter value could easily turn up in a message by chance.
    return value.size() >= 4 && value.find_first_not_of(secret_alphabet) == std::string_view::npos;
}

std::string with_secrets_replaced(std::string_view input, const std::vector<SecretSpan>& secrets) {
    std::string out(input);
    for (const auto& secret : secrets) {
        for (std::size_t i = 0; i < secret.length; ++i) {
            // The spans must lie inside the input and not overlap, or a shared byte would be
            // shifted twice.
            out[secret.offset + i] = other_byte(out[secret.offset + i]);
        }
    }
    return out;
}

bool shows_any(std::string_view input, const std::vector<SecretSpan>& secrets, std::string_view output) {
    for (const auto& secret : secrets) {
        if (output.find(secret_text(input, secret)) != std::string_view::npos) return true;
    }
    return false;
}

std::vector<std::string> leaked_secrets(std::string_view input, const std::vector<SecretSpan>& secrets,
                                        std::string_view output, std::string_view output_of_replaced) {
    std::vector<std::string> leaked;
    for (const auto& secret : secrets) {
        const auto value = secret_text(input, secret);
        // A value that is also an ordinary word of the message stays in both outputs and is not
        // counted.
        if (output.find(value) != std::string_view::npos &&
            output_of_replaced.find(value) == std::string_view::npos) {
            leaked.emplace_back(value);
        }
    }
    return leaked;
}

}  // namespace fuzz
