// Writing a value of the tape back as compact JSON text (no white space, keys in document
// order), for fields that keep an arbitrary JSON value.
#include <fmt/format.h>

#include "jsonread/codecs.hpp"

namespace jsonread {
namespace {

void write_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run_start, i - run_start));
        run_start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c); break;
        }
    }
    out.append(text.substr(run_start));
    out += '"';
}

void write_number(std::string& out, const Token& token) {
    switch (token.kind) {
        case TokenKind::Int: fmt::format_to(std::back_inserter(out), "{}", token.int_value); break;
        case TokenKind::Uint: fmt::format_to(std::back_inserter(out), "{}", token.uint_value); break;
        default: out += float_text(token.double_value); break;
    }
}

// The length of the compact text when no string needs escapes, which is the usual case.
std::size_t plain_length(const Token* tokens, std::size_t count) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Token& token = tokens[i];
        switch (token.kind) {
            case TokenKind::Key: length += token.aux + 4; break;  // quotes, colon, separator
            case TokenKind::String: length += token.aux + 3; break;
            case TokenKind::Int:
            case TokenKind::Uint:
            case TokenKind::Double: length += 24; break;
            default: length += 6; break;
        }
    }
    return length;
}

}  // namespace

Outcome CompactJson::read(Cursor& cursor, std::string& out) {
    out.clear();
    const Token& first = cursor.peek();
    const bool container =
        first.kind == TokenKind::ObjectBegin || first.kind == TokenKind::ArrayBegin;
    const std::size_t last = container ? first.close() : cursor.position();
    out.reserve(plain_length(&first, last - cursor.position() + 1));
    // A separator is due before any value or key that does not directly follow an opening
    // bracket or a key.
    bool separator_due = false;
    for (std::size_t position = cursor.position(); position <= last; ++position) {
        cursor.seek(position);
        const Token& token = cursor.peek();
        const bool closing = token.kind == TokenKind::ObjectEnd || token.kind == TokenKind::ArrayEnd;
        if (separator_due && !closing) out += ',';
        separator_due = true;
        switch (token.kind) {
            case TokenKind::ObjectBegin: out += '{'; separator_due = false; break;
            case TokenKind::ArrayBegin: out += '['; separator_due = false; break;
            case TokenKind::ObjectEnd: out += '}'; break;
            case TokenKind::ArrayEnd: out += ']'; break;
            case TokenKind::Key:
                write_quoted(out, token.text());
                out += ':';
                separator_due = false;
                break;
            case TokenKind::String: write_quoted(out, token.text()); break;
            case TokenKind::True: out += "true"; break;
            case TokenKind::False: out += "false"; break;
            case TokenKind::Null: out += "null"; break;
            default: write_number(out, token); break;
        }
    }
    cursor.seek(last + 1);
    return {};
}

}  // namespace jsonread
