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

// Writes the tokens as compact text through `out`, which offers put(char), put(string_view),
// and quoted(text) and number(token), each of which may refuse; false when `out` refused.
template <class Out>
bool write_compact(const Token* tokens, std::size_t count, Out& out) {
    // A separator is due before any value or key that does not directly follow an opening
    // bracket or a key.
    bool separator_due = false;
    for (std::size_t i = 0; i < count; ++i) {
        const Token& token = tokens[i];
        const bool closing = token.kind == TokenKind::ObjectEnd || token.kind == TokenKind::ArrayEnd;
        if (separator_due && !closing) out.put(',');
        separator_due = true;
        switch (token.kind) {
            case TokenKind::ObjectBegin: out.put('{'); separator_due = false; break;
            case TokenKind::ArrayBegin: out.put('['); separator_due = false; break;
            case TokenKind::ObjectEnd: out.put('}'); break;
            case TokenKind::ArrayEnd: out.put(']'); break;
            case TokenKind::Key:
                if (!out.quoted(token.text())) return false;
                out.put(':');
                separator_due = false;
                break;
            case TokenKind::String:
                if (!out.quoted(token.text())) return false;
                break;
            case TokenKind::True: out.put("true"); break;
            case TokenKind::False: out.put("false"); break;
            case TokenKind::Null: out.put("null"); break;
            default:
                if (!out.number(token)) return false;
                break;
        }
    }
    return true;
}

// Writes straight into a buffer sized by plain_length; refuses numbers and texts that need
// escapes, which the general writer below handles.
struct PlainWriter {
    char* next;

    void put(char c) { *next++ = c; }
    void put(std::string_view text) {
        std::memcpy(next, text.data(), text.size());
        next += text.size();
    }
    bool quoted(std::string_view text) {
        if (!needs_no_escapes(text)) return false;
        put('"');
        put(text);
        put('"');
        return true;
    }
    bool number(const Token&) { return false; }
};

struct GeneralWriter {
    std::string& out;

    void put(char c) { out += c; }
    void put(std::string_view text) { out += text; }
    bool quoted(std::string_view text) {
        write_quoted(out, text);
        return true;
    }
    bool number(const Token& token) {
        write_number(out, token);
        return true;
    }
};

}  // namespace

Outcome CompactJson::read(Cursor& cursor, std::string& out) {
    const Token& first = cursor.peek();
    const bool container =
        first.kind == TokenKind::ObjectBegin || first.kind == TokenKind::ArrayBegin;
    const std::size_t count = (container ? first.close() : cursor.position()) - cursor.position() + 1;
    bool written = false;
    out.resize_and_overwrite(plain_length(&first, count), [&](char* buffer, std::size_t) {
        PlainWriter writer{buffer};
        written = write_compact(&first, count, writer);
        return written ? static_cast<std::size_t>(writer.next - buffer) : 0;
    });
    if (!written) {
        out.clear();
        GeneralWriter writer{out};
        write_compact(&first, count, writer);
    }
    cursor.seek(cursor.position() + count);
    return {};
}

}  // namespace jsonread
