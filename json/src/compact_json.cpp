// Writing a value of the tape back as compact JSON text (no white space, keys in document
// order), for fields that keep an arbitrary JSON value.
#include <cstring>
#include <string>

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

// Whether a text can be written between quotes as it is. No early exit: the loop vectorizes.
bool needs_no_escapes(std::string_view text) {
    bool escape = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        escape |= (byte < 0x20) | (byte == '"') | (byte == '\\');
    }
    return !escape;
}

// Room for the compact text when no string needs escapes and no number occurs, the usual
// case for the values kept this way (field sets of managedFields entries).
std::size_t plain_length(const Token* tokens, std::size_t count) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Quotes, colon or separator, and at most five bytes of a literal or bracket.
        length += (tokens[i].kind == TokenKind::Key || tokens[i].kind == TokenKind::String)
                      ? tokens[i].aux + 4
                      : 6;
    }
    return length;
}

// Writes the tokens into `out` as compact text; fails (returning nothing) on a number or on a
// string that needs escapes, which the general writer below handles.
std::size_t write_plain(const Token* tokens, std::size_t count, char* out) {
    char* next = out;
    bool separator_due = false;
    auto put_literal = [&next](std::string_view literal) {
        std::memcpy(next, literal.data(), literal.size());
        next += literal.size();
    };
    for (std::size_t i = 0; i < count; ++i) {
        const Token& token = tokens[i];
        const bool closing = token.kind == TokenKind::ObjectEnd || token.kind == TokenKind::ArrayEnd;
        if (separator_due && !closing) *next++ = ',';
        separator_due = true;
        switch (token.kind) {
            case TokenKind::ObjectBegin: *next++ = '{'; separator_due = false; break;
            case TokenKind::ArrayBegin: *next++ = '['; separator_due = false; break;
            case TokenKind::ObjectEnd: *next++ = '}'; break;
            case TokenKind::ArrayEnd: *next++ = ']'; break;
            case TokenKind::Key:
            case TokenKind::String:
                if (!needs_no_escapes(token.text())) return 0;
                *next++ = '"';
                std::memcpy(next, token.text_data, token.aux);
                next += token.aux;
                *next++ = '"';
                if (token.kind == TokenKind::Key) {
                    *next++ = ':';
                    separator_due = false;
                }
                break;
            case TokenKind::True: put_literal("true"); break;
            case TokenKind::False: put_literal("false"); break;
            case TokenKind::Null: put_literal("null"); break;
            default: return 0;
        }
    }
    return static_cast<std::size_t>(next - out);
}

void write_general(const Token* tokens, std::size_t count, std::string& out) {
    out.clear();
    // A separator is due before any value or key that does not directly follow an opening
    // bracket or a key.
    bool separator_due = false;
    for (std::size_t i = 0; i < count; ++i) {
        const Token& token = tokens[i];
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
}

}  // namespace

Outcome CompactJson::read(Cursor& cursor, std::string& out) {
    const Token& first = cursor.peek();
    const bool container =
        first.kind == TokenKind::ObjectBegin || first.kind == TokenKind::ArrayBegin;
    const std::size_t count = (container ? first.close() : cursor.position()) - cursor.position() + 1;
    bool written = false;
    out.resize_and_overwrite(plain_length(&first, count), [&](char* buffer, std::size_t) {
        const std::size_t length = write_plain(&first, count, buffer);
        written = length != 0;
        return length;
    });
    if (!written) write_general(&first, count, out);
    cursor.seek(cursor.position() + count);
    return {};
}

}  // namespace jsonread
