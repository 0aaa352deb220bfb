// Tokenizing with the SAX parser, and finding a token's position again by re-running it.
#include "jsonread/tape.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstring>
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

    TapeBuilder(std::vector<Token>& tokens, TextStore& unescaped, std::string_view text,
                const ElementSink* sink)
        : tokens_(tokens), unescaped_(unescaped), text_(text), sink_(sink) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return open(TokenKind::ObjectBegin); }
    bool on_object_end(std::size_t, error_code& ec) { return close(TokenKind::ObjectEnd, ec); }
    bool on_array_begin(error_code&) { return open(TokenKind::ArrayBegin); }
    bool on_array_end(std::size_t, error_code& ec) { return close(TokenKind::ArrayEnd, ec); }
    bool on_key_part(string_view part, std::size_t, error_code&) { return add_part(part); }
    bool on_key(string_view last, std::size_t, error_code&) {
        add_text(TokenKind::Key, last);
        if (sink_ != nullptr && open_.size() == 1) {
            sink_key_seen_ = tokens_.back().text() == sink_->key;
        }
        return true;
    }
    bool on_string_part(string_view part, std::size_t, error_code&) { return add_part(part); }
    bool on_string(string_view last, std::size_t, error_code& ec) {
        add_text(TokenKind::String, last);
        return scalar_added(ec);
    }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t value, string_view, error_code& ec) {
        push(TokenKind::Int).int_value = value;
        return scalar_added(ec);
    }
    bool on_uint64(std::uint64_t value, string_view, error_code& ec) {
        Token& token = push(value <= std::numeric_limits<std::int64_t>::max() ? TokenKind::Int
                                                                              : TokenKind::Uint);
        token.uint_value = value;
        return scalar_added(ec);
    }
    bool on_double(double value, string_view, error_code& ec) {
        push(TokenKind::Double).double_value = value;
        return scalar_added(ec);
    }
    bool on_bool(bool value, error_code& ec) {
        push(value ? TokenKind::True : TokenKind::False);
        return scalar_added(ec);
    }
    bool on_null(error_code& ec) {
        push(TokenKind::Null);
        return scalar_added(ec);
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    static constexpr std::uint32_t no_array = std::numeric_limits<std::uint32_t>::max();

    [[gnu::always_inline]] Token& push(TokenKind kind) {
        Token& token = tokens_.emplace_back();
        token.kind = kind;
        return token;
    }

    [[gnu::always_inline]] bool open(TokenKind kind) {
        if (open_.size() == 1 && sink_key_seen_ && kind == TokenKind::ArrayBegin) {
            streamed_array_ = static_cast<std::uint32_t>(tokens_.size());
            element_mark_ = unescaped_.mark();
            array_offset_ = input_offset_;
            count_announced_ = false;
        }
        sink_key_seen_ = false;
        open_.push_back(static_cast<std::uint32_t>(tokens_.size()));
        push(kind);
        return true;
    }

    [[gnu::always_inline]] bool close(TokenKind kind, error_code& ec) {
        const std::uint32_t opened = open_.back();
        tokens_[opened].aux = static_cast<std::uint32_t>(tokens_.size());
        open_.pop_back();
        push(kind);
        return in_streamed_array() ? hand_over(opened, ec) : true;
    }

    bool scalar_added(error_code& ec) {
        sink_key_seen_ = false;
        return in_streamed_array() ? hand_over(tokens_.size() - 1, ec) : true;
    }

    bool in_streamed_array() const {
        return streamed_array_ != no_array && !open_.empty() && open_.back() == streamed_array_;
    }

    // Gives the complete element starting at `first` to the sink and drops it from the tape.
    bool hand_over(std::size_t first, error_code& ec) {
        if (!count_announced_) {
            announce_count();
            count_announced_ = true;
        }
        push(TokenKind::End);
        const bool taken = sink_->take(sink_->context, tokens_.data(), first);
        tokens_.resize(first);
        unescaped_.release(element_mark_);
        if (!taken) ec = bjson::error::exception;
        return taken;
    }

    bool add_part(string_view part) {
        pending_.append(part.data(), part.size());
        has_pending_ = true;
        return true;
    }

    // The parser does not tell where it is; the end of the last text met in the input is near
    // enough to judge the first element's size, from which the rest are guessed alike.
    void announce_count() const {
        if (sink_->expect == nullptr || input_offset_ <= array_offset_) return;
        const std::size_t rest = text_.size() - array_offset_;
        // No element worth reading is smaller than this; it bounds a guess from a tiny first one.
        constexpr std::size_t smallest_element = 64;
        const std::size_t first_size = std::max(input_offset_ - array_offset_, smallest_element);
        sink_->expect(sink_->context, rest / first_size + 1);
    }

    // Text without escapes arrives in one piece pointing into the input and is kept as a view;
    // anything assembled from pieces or from the parser's scratch buffer is copied.
    [[gnu::always_inline]] void add_text(TokenKind kind, string_view last) {
        Token& token = push(kind);
        const char* data = last.data();
        const bool in_input = !has_pending_ && data >= text_.data() &&
                              data + last.size() <= text_.data() + text_.size();
        if (in_input) {
            token.text_data = data;
            token.aux = static_cast<std::uint32_t>(last.size());
            input_offset_ = static_cast<std::size_t>(data - text_.data()) + last.size();
            return;
        }
        keep_assembled(token, last);
    }

    // Kept apart from the common case above, so that inlining it stays small.
    [[gnu::noinline]] void keep_assembled(Token& token, string_view last) {
        pending_.append(last.data(), last.size());
        const std::string_view kept = unescaped_.keep(pending_);
        pending_.clear();
        has_pending_ = false;
        token.text_data = kept.data();
        token.aux = static_cast<std::uint32_t>(kept.size());
    }

    std::vector<Token>& tokens_;
    TextStore& unescaped_;
    std::string_view text_;
    std::vector<std::uint32_t> open_;
    std::string pending_;
    bool has_pending_ = false;

    const ElementSink* sink_;
    bool sink_key_seen_ = false;  // the last token at the top level was the sink's key
    std::uint32_t streamed_array_ = no_array;
    TextStore::Mark element_mark_;
    std::size_t input_offset_ = 0;  // just past the last text met in the input
    std::size_t array_offset_ = 0;  // input_offset_ when the streamed array opened
    bool count_announced_ = false;  // the sink has heard how many elements to expect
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

std::string_view TextStore::keep(std::string_view text) {
    if (text.empty()) return {};
    if (in_use_ == 0 || blocks_[in_use_ - 1].size - used_ < text.size()) {
        if (in_use_ == blocks_.size() || blocks_[in_use_].size < text.size()) {
            const std::size_t size = std::max(block_size, text.size());
            blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(in_use_),
                           Block{std::make_unique_for_overwrite<char[]>(size), size});
        }
        ++in_use_;
        used_ = 0;
    }
    char* place = blocks_[in_use_ - 1].data.get() + used_;
    std::memcpy(place, text.data(), text.size());
    used_ += text.size();
    return {place, text.size()};
}

void TextStore::release(Mark mark) {
    in_use_ = mark.blocks;
    used_ = mark.used;
}

std::expected<void, DecodeError> Tape::load(std::string_view text) {
    return load_with(text, nullptr);
}

bool Tape::load_streaming(std::string_view text, const ElementSink& sink) {
    return load_with(text, &sink).has_value();
}

std::expected<void, DecodeError> Tape::load_with(std::string_view text, const ElementSink* sink) {
    text_ = text;
    tokens_.clear();
    // Token indices and text sizes are 32-bit; no API answer comes near this size.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(DecodeError{DecodeErrorKind::Syntax, "text too large", 0, 0});
    }
    unescaped_.clear();
    // Roughly one token per 8 bytes of Kubernetes JSON; reserving avoids most regrowth. A
    // streamed array leaves only its items' own tokens on the tape at any time.
    tokens_.reserve(sink == nullptr ? text.size() / 8 + 16 : 1024);
    bjson::basic_parser<TapeBuilder> parser(parser_options(), tokens_, unescaped_, text, sink);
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
