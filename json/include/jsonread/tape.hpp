// The token tape: JSON text checked in full by a validating parser and flattened into one
// token per value, key and bracket, in document order. The typed readers walk the tape; when
// one of them fails, the failing token is mapped back to a line and column of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "jsonread/decode_error.hpp"

namespace jsonread {

enum class TokenKind : std::uint8_t {
    ObjectBegin,
    ObjectEnd,
    ArrayBegin,
    ArrayEnd,
    Key,
    String,
    Int,     // fits std::int64_t
    Uint,    // above INT64_MAX, fits std::uint64_t
    Double,  // written with a fraction or an exponent, or too large for 64 bits
    True,
    False,
    Null,
    End,     // after the top-level value
};

struct Token {
    TokenKind kind = TokenKind::End;
    // ObjectBegin and ArrayBegin: the index of the matching closing token. Key and String: the
    // size of the text (the parser limits texts to 4 GiB).
    std::uint32_t aux = 0;
    union {
        std::int64_t int_value;
        std::uint64_t uint_value;
        double double_value;
        const char* text_data;  // Key and String: the unescaped text
    };

    Token() : int_value(0) {}
    std::uint32_t close() const { return aux; }
    std::string_view text() const { return {text_data, aux}; }
};

class Tape {
public:
    // Tokenizes the whole text. Fails with a Syntax or Eof error positioned in the text.
    std::expected<void, DecodeError> load(std::string_view text);

    const std::vector<Token>& tokens() const { return tokens_; }
    std::string_view text() const { return text_; }

    // Turns a typed reader's fault at token `index` into an error positioned in the text: at
    // the byte before an opening bracket (a container is known by its bracket alone), else at
    // the token's last byte (closing quote, last digit, closing bracket).
    DecodeError locate(std::string message, std::size_t index) const;

private:
    std::string_view text_;
    std::vector<Token> tokens_;
    // Unescaped copies of strings that contain escapes; a deque keeps their addresses stable.
    std::deque<std::string> unescaped_;
};

// Line and column of a byte offset: the column counts the bytes of the offset's line up to it.
DecodeError positioned_error(DecodeErrorKind kind, std::string message, std::string_view text,
                             std::size_t consumed);

}  // namespace jsonread
