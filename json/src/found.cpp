// The wording of type faults: what was found, and where the fault is reported.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "jsonread/cursor.hpp"

namespace jsonread {
namespace {

// The shortest digits that read back as `value`, and the power of ten of the first digit.
struct ShortestDigits {
    std::string digits;
    int exponent = 0;
};

ShortestDigits shortest_digits(double magnitude) {
    std::array<char, 64> buffer{};
    auto [end, failed] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                                       std::chars_format::scientific);
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    auto e = text.find('e');
    ShortestDigits out;
    for (char c : text.substr(0, e))
        if (c != '.') out.digits += c;
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), out.exponent);
    return out;
}

}  // namespace

// Plain decimal from 1e-5 up to 1e16 (with ".0" when there is no fraction), digits and an
// exponent outside that range, as readers of other languages print floats in these messages.
std::string float_text(double value) {
    if (!std::isfinite(value)) return fmt::format("{}", value);
    std::string sign = std::signbit(value) ? "-" : "";
    double magnitude = std::fabs(value);
    if (magnitude == 0) return sign + "0.0";
    auto [digits, exponent] = shortest_digits(magnitude);
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
        return sign + digits.substr(0, whole) + "." + digits.substr(whole);
    }
    std::string mantissa = digits.size() == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
    return sign + mantissa + "e" + std::to_string(exponent);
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
