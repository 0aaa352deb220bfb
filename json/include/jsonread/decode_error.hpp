// The one failure of the typed JSON reader: a message in the fixed forms of the reader, and,
// when the input was JSON text, the line and column where reading stopped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jsonread {

enum class DecodeErrorKind {
    Syntax,  // the text is not well-formed JSON, or bytes follow the top-level value
    Data,    // well-formed JSON of the wrong shape ("missing field", "invalid type", ...)
    Eof,     // the text ended before the value was complete (a cut-off line)
};

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::Data;
    std::string message;
    // Lines count from 1; the column is the number of bytes consumed on that line when the fault
    // was found. Both are 0 when the value did not come from text.
    std::size_t line = 0;
    std::size_t column = 0;

    // "<message> at line <l> column <c>", or the message alone without a position.
    std::string display() const;
    // Error("<message>", line: <l>, column: <c>)
    std::string debug() const;
};

// The debug form of a text: double quotes around it; '"' and '\' escaped with a backslash; tab,
// carriage return, line feed and NUL as \t \r \n \0; any other non-printable character as
// \u{<hex>}; everything else as it is.
std::string debug_quote(std::string_view text);

}  // namespace jsonread
