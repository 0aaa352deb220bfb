// Reading a whole JSON text as one typed value: the text is tokenized and checked in full
// first (a syntax fault or a cut-off text wins over any fault of shape), then the value is read
// by its type's reader and nothing but white space may follow it.
#pragma once

#include <expected>
#include <string_view>

#include "jsonread/codecs.hpp"
#include "jsonread/decode_error.hpp"
#include "jsonread/tape.hpp"

namespace jsonread {

// Reads the value with `Reader::read(Cursor&, T&)`; Codec<T> for the type's own reader.
template <class T, class Reader = Codec<T>>
std::expected<T, DecodeError> decode(std::string_view text) {
    Tape tape;
    if (auto loaded = tape.load(text); !loaded) return std::unexpected(std::move(loaded.error()));
    Cursor cursor(tape);
    std::expected<T, DecodeError> result(std::in_place);
    if (auto read = Reader::read(cursor, *result); !read) {
        return std::unexpected(tape.locate(std::move(read.error().message), read.error().token));
    }
    return result;
}

}  // namespace jsonread
