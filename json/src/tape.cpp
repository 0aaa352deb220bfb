// Tokenizing with the SAX parser, and finding a token's position again by re-running it.
#include "jsonread/tape.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>
#include <utility>

namespace jsonread {
namespace {

namespace bjson = boost::json;
using bjson::error_code;
using bjson::string_view;

// Kubernetes objects nest deeply (managedFields, embedded templates); this keeps runaway
// nesting bounded without rejecting any real object.
constexpr std::size_t max_depth = 512;

bjson::parse_options parser_options() {
    bjson::parse_options options;
    options.max_depth = max_depth;
    return options;
}

class TapeBuilder {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();

    TapeBuilder(std::vector<Token>& tokens, std::deque<std::string>& unescaped, std::string_view text)
        : tokens_(tokens), unescaped_(unescaped), text_(text) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return open(TokenKind::ObjectBegin); }
    bool on_object_end(std::size_t, error_code&) { return close(TokenKind::ObjectEnd); }
    bool on_array_begin(error_code&) { return open(TokenKind::ArrayBegin); }
    bool on_array_end(std::size_t, error_code&) { return close(TokenKind::ArrayEnd); }
    bool on_key_part(string_view part, std::size_t, error_code&) { return add_part(part); }
    bool on_key(string_view last, std::size_t, error_code&) {
        return add_text(TokenKind::Key, last);
    }
    bool on_string_part(string_view part, std::size_t, error_code&) { return add_part(part); }
    bool on_string(string_view last, std::size_t, error_code&) {
        return add_text(TokenKind::String, last);
    }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t value, string_view, error_code&) {
        push(TokenKind::Int).int_value = value;
        return true;
    }
    bool on_uint64(std::uint64_t value, string_view, error_code&) {
        Token& token = push(value <= std::numeric_limits<std::int64_t>::max() ? TokenKind::Int
                                                                              : TokenKind::Uint);
        token.uint_value = value;
        return true;
    }
    bool on_double(double value, string_view, error_code&) {
        push(TokenKind::Double).double_value = value;
        return true;
    }
    bool on_bool(bool value, error_code&) {
        push(value ? TokenKind::True : TokenKind::False);
        return true;
    }
    bool on_null(error_code&) {
        push(TokenKind::Null);
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    Token& push(TokenKind kind) {
        Token& token = tokens_.emplace_back();
        token.kind = kind;
        return token;
    }

    bool open(TokenKind kind) {
        open_.push_back(static_cast<std::uint32_t>(tokens_.size()));
        push(kind);
        return true;
    }

    bool close(TokenKind kind) {
        tokens_[open_.back()].aux = static_cast<std::uint32_t>(tokens_.size());
        open_.pop_back();
        push(kind);
        return true;
    }

    bool add_part(string_view part) {
        pending_.append(part.data(), part.size());
        has_pending_ = true;
        return true;
    }

    // Text without escapes arrives in one piece pointing into the input and is kept as a view;
    // anything assembled from pieces or from the parser's scratch buffer is copied.
    bool add_text(TokenKind kind, string_view last) {
        Token& token = push(kind);
        const char* data = last.data();
        const bool in_input = !has_pending_ && data >= text_.data() &&
                              data + last.size() <= text_.data() + text_.size();
        if (in_input) {
            token.text_data = data;
            token.aux = static_cast<std::uint32_t>(last.size());
            return true;
        }
        pending_.append(last.data(), last.size());
        std::string& kept = unescaped_.emplace_back(std::move(pending_));
        pending_.clear();
        has_pending_ = false;
        token.text_data = kept.data();
        token.aux = static_cast<std::uint32_t>(kept.size());
        return true;
    }

    std::vector<Token>& tokens_;
    std::deque<std::string>& unescaped_;
    std::string_view text_;
    std::vector<std::uint32_t> open_;
    std::string pending_;
    bool has_pending_ = false;
};

// Counts tokens like TapeBuilder and stops the parser at the token sought; the offset where
// the parser stops then tells where that token lies.
class TokenFinder {
public:
    static constexpr std::size_t max_object_size = TapeBuilder::max_object_size;
    static constexpr std::size_t max_array_size = TapeBuilder::max_array_size;
    static constexpr std::size_t max_key_size = TapeBuilder::max_key_size;
    static constexpr std::size_t max_string_size = TapeBuilder::max_string_size;

    explicit TokenFinder(std::size_t target) : target_(target) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code& ec) { return count(ec); }
    bool on_object_end(std::size_t, error_code& ec) { return count(ec); }
    bool on_array_begin(error_code& ec) { return count(ec); }
    bool on_array_end(std::size_t, error_code& ec) { return count(ec); }
    bool on_key_part(string_view, std::size_t, error_code&) { return true; }
    bool on_key(string_view, std::size_t, error_code& ec) { return count(ec); }
    bool on_string_part(string_view, std::size_t, error_code&) { return true; }
    bool on_string(string_view, std::size_t, error_code& ec) { return count(ec); }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, string_view, error_code& ec) { return count(ec); }
    bool on_uint64(std::uint64_t, string_view, error_code& ec) { return count(ec); }
    bool on_double(double, string_view, error_code& ec) { return count(ec); }
    bool on_bool(bool, error_code& ec) { return count(ec); }
    bool on_null(error_code& ec) { return count(ec); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    bool count(error_code& ec) {
        if (seen_++ != target_) return true;
        ec = bjson::error::exception;
        return false;
    }

    std::size_t target_;
    std::size_t seen_ = 0;
};

std::string syntax_message(const error_code& ec) {
    if (ec == bjson::error::too_deep) return "recursion limit exceeded";
    if (ec == bjson::error::syntax) return "invalid JSON syntax";
    return ec.message();
}

}  // namespace

DecodeError positioned_error(DecodeErrorKind kind, std::string message, std::string_view text,
                             std::size_t consumed) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return DecodeError{kind, std::move(message), line, consumed - line_start};
}

std::expected<void, DecodeError> Tape::load(std::string_view text) {
    text_ = text;
    tokens_.clear();
    // Token indices and text sizes are 32-bit; no API answer comes near this size.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(DecodeError{DecodeErrorKind::Syntax, "text too large", 0, 0});
    }
    unescaped_.clear();
    // Roughly one token per 8 bytes of Kubernetes JSON; reserving avoids most regrowth.
    tokens_.reserve(text.size() / 8 + 16);
    bjson::basic_parser<TapeBuilder> parser(parser_options(), tokens_, unescaped_, text);
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // A number cut off after its point or exponent sign is reported as a syntax fault at the
    // end of the text; it is as much a cut-off text as any other.
    if (ec == bjson::error::incomplete || (ec && used >= text.size())) {
        return std::unexpected(positioned_error(DecodeErrorKind::Eof, "EOF while parsing a value",
                                                text, text.size()));
    }
    if (ec) {
        return std::unexpected(
            positioned_error(DecodeErrorKind::Syntax, syntax_message(ec), text, used + 1));
    }
    if (used < text.size()) {
        return std::unexpected(
            positioned_error(DecodeErrorKind::Syntax, "trailing characters", text, used + 1));
    }
    tokens_.emplace_back().kind = TokenKind::End;
    return {};
}

DecodeError Tape::locate(std::string message, std::size_t index) const {
    bjson::basic_parser<TokenFinder> parser(parser_options(), index);
    error_code ec;
    std::size_t offset = parser.write_some(false, text_.data(), text_.size(), ec);
    // The parser stops before consuming a bracket, a closing quote or a literal, and after the
    // last digit of a number.
    switch (tokens_[index].kind) {
        case TokenKind::ObjectEnd:
        case TokenKind::ArrayEnd:
        case TokenKind::Key:
        case TokenKind::String:
            offset += 1;
            break;
        case TokenKind::True:
        case TokenKind::Null:
            offset += 4;
            break;
        case TokenKind::False:
            offset += 5;
            break;
        default:
            break;
    }
    return positioned_error(DecodeErrorKind::Data, std::move(message), text_, offset);
}

}  // namespace jsonread
