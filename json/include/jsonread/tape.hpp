// The token tape: JSON text checked in full by a validating parser and flattened into one
// token per value, key and bracket, in document order. The typed readers walk the tape; when
// one of them fails, the failing token is mapped back to a line and column of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Stable storage for texts that do not stand in the input as they are (strings with escapes):
// blocks that are never moved, so tokens can point into them.
class TextStore {
public:
    struct Mark {
        std::size_t blocks = 0;
        std::size_t used = 0;
    };

    std::string_view keep(std::string_view text);
    Mark mark() const { return {in_use_, used_}; }
    // Forgets every text kept since `mark`.
    void release(Mark mark);
    void clear() { release({}); }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    static constexpr std::size_t block_size = 64 * 1024;
    // Released blocks stay for reuse: blocks_[0, in_use_) hold texts, the last of them up to
    // used_ bytes.
    std::vector<Block> blocks_;
    std::size_t in_use_ = 0;
    std::size_t used_ = 0;
};

// Takes the elements of one array of the text as soon as each is complete: the array that is
// the value of `key` in the top-level object. `take` gets the tape's tokens and the index of
// the element's first token, with an End token after the element; its tokens are dropped
// afterwards, so a long list is read item by item while each item is still in the cache.
struct ElementSink {
    std::string_view key;
    bool (*take)(void* context, const Token* tokens, std::size_t first);
    // Told once, after the first element, about how many elements the array holds, judged by
    // the bytes of the first one; lets the receiver size its storage once. May be null.
    void (*expect)(void* context, std::size_t count);
    void* context;
};

class Tape {
public:
    // Tokenizes the whole text. Fails with a Syntax or Eof error positioned in the text.
    std::expected<void, DecodeError> load(std::string_view text);

    // Tokenizes the whole text, handing the elements of the sink's array to the sink and keeping
    // that array empty on the tape. False when the text is not valid JSON or the sink refused
    // an element; the caller then loads the text again without a sink to learn why.
    bool load_streaming(std::string_view text, const ElementSink& sink);

    const std::vector<Token>& tokens() const { return tokens_; }

    // Turns a typed reader's fault at token `index` into an error positioned in the text: at
    // the byte before an opening bracket (a container is known by its bracket alone), else at
    // the token's last byte (closing quote, last digit, closing bracket).
    DecodeError locate(std::string message, std::size_t index) const;

private:
    std::expected<void, DecodeError> load_with(std::string_view text, const ElementSink* sink);

    std::string_view text_;
    std::vector<Token> tokens_;
    // Unescaped copies of strings that contain escapes.
    TextStore unescaped_;
};

// Line and column of a byte offset: the column counts the bytes of the offset's line up to it.
DecodeError positioned_error(DecodeErrorKind kind, std::string message, std::string_view text,
                             std::size_t consumed);

}  // namespace jsonread
