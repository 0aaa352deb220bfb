// The reading position on a token tape, and the fault a typed reader returns. Every reader
// (one per type, see codecs.hpp and record.hpp) takes a cursor standing on the first token of
// its value and leaves it after the value's last token, or returns one Fault.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "jsonread/tape.hpp"

namespace jsonread {

// A typed reader's failure: the message and the token it refers to; Tape::locate turns it
// into a DecodeError with a line and column.
struct Fault {
    std::string message;
    std::size_t token = 0;
};

using Outcome = std::expected<void, Fault>;

class Cursor {
public:
    explicit Cursor(const Tape& tape) : tokens_(tape.tokens().data()) {}
    explicit Cursor(const Token* tokens) : tokens_(tokens) {}

    const Token& peek() const { return tokens_[position_]; }
    std::size_t position() const { return position_; }
    void seek(std::size_t position) { position_ = position; }
    void advance() { ++position_; }

    // Steps over the value starting here, containers included.
    void skip_value() {
        const Token& token = tokens_[position_];
        if (token.kind == TokenKind::ObjectBegin || token.kind == TokenKind::ArrayBegin) {
            position_ = token.close() + 1;
        } else {
            ++position_;
        }
    }

    // Counts the values of the array whose elements start here, up to its closing bracket.
    std::size_t count_rest_of_array() const {
        std::size_t count = 0;
        Cursor probe = *this;
        while (probe.peek().kind != TokenKind::ArrayEnd) {
            probe.skip_value();
            ++count;
        }
        return count;
    }

private:
    const Token* tokens_;
    std::size_t position_ = 0;
};

// The shortest digits that read back as the same double: in plain decimal from 1e-5 up to 1e16,
// with ".0" added when there is no fraction (2.0 gives "2.0"), else with an exponent that has
// no "+" and no leading zeros (1e300 gives "1e300", 1e-7 gives "1e-7").
std::string float_text(double value);

// The "found" part of an "invalid type" message for the value at a token: "null",
// "boolean `true`", "integer `7`", "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string found_part(const Token& token);

// "invalid type: <found>, expected <wanted>" for the value at the cursor.
Fault invalid_type(const Cursor& at, std::string_view wanted);

// "invalid value: integer `<n>`, expected <wanted>" for the integer at the cursor.
Fault invalid_integer(const Cursor& at, std::string_view wanted);

}  // namespace jsonread
