// The wording of type faults: what was found, and where the fault is reported.
#include <fmt/format.h>

#include <cmath>

#include "jsonread/cursor.hpp"

namespace jsonread {
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

std::string found_part(const Token& token) {
    switch (token.kind) {
        case TokenKind::Null:
            return "null";
        case TokenKind::True:
            return "boolean `true`";
        case TokenKind::False:
            return "boolean `false`";
        case TokenKind::Int:
            return fmt::format("integer `{}`", token.int_value);
        case TokenKind::Uint:
            return fmt::format("integer `{}`", token.uint_value);
        case TokenKind::Double:
            return fmt::format("floating point `{}`", float_text(token.double_value));
        case TokenKind::String:
        case TokenKind::Key:
            return "string " + debug_quote(token.text());
        case TokenKind::ArrayBegin:
        case TokenKind::ArrayEnd:
            return "sequence";
        case TokenKind::ObjectBegin:
        case TokenKind::ObjectEnd:
            return "map";
        case TokenKind::End:
            break;
    }
    return "end of input";
}

Fault invalid_type(const Cursor& at, std::string_view wanted) {
    return Fault{fmt::format("invalid type: {}, expected {}", found_part(at.peek()), wanted),
                 at.position()};
}

Fault invalid_integer(const Cursor& at, std::string_view wanted) {
    return Fault{fmt::format("invalid value: {}, expected {}", found_part(at.peek()), wanted),
                 at.position()};
}

}  // namespace jsonread
