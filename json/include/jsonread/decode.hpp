// Reading a whole JSON text as one typed value: the text is tokenized and checked in full
// first (a syntax fault or a cut-off text wins over any fault of shape), then the value is read
// by its type's reader and nothing but white space may follow it.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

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

namespace detail {

// The record of a text whose array under `key` went to `sink` element by element, the array
// itself left empty; none on any fault, which decode<T> then reads again to report.
template <class T, class Element>
std::optional<T> read_streamed(std::string_view text, const ElementSink& sink, std::vector<Element> T::*elements) {
    Tape tape;
    if (!tape.load_streaming(text, sink)) return std::nullopt;
    Cursor cursor(tape);
    std::optional<T> result(std::in_place);
    // The array itself stands empty on the tape, so the record's own reader sees it so.
    if (!Codec<T>::read(cursor, *result) || !((*result).*elements).empty()) return std::nullopt;
    return result;
}

// Gives back the room of a vector sized by a guess that ran high: a first element much smaller
// than the rest leaves most of it unused.
template <class Element>
void trim_excess(std::vector<Element>& elements) {
    if (elements.capacity() > 2 * elements.size() + 16) elements.shrink_to_fit();
}

}  // namespace detail

// decode<T> for a text whose top-level object holds a long array under `key`, read into the
// vector `elements` of T: each element is read as soon as the parser has passed it, while its
// tokens are still in the cache, instead of after the whole text. The result and every fault
// are those of decode<T>: on any fault the text is simply read again by decode<T>.
template <class T, class Element>
std::expected<T, DecodeError> decode_streaming(std::string_view text, std::string_view key,
                                               std::vector<Element> T::*elements) {
    std::vector<Element> taken;
    auto take = [](void* context, const Token* tokens, std::size_t first) {
        auto& out = *static_cast<std::vector<Element>*>(context);
        Cursor cursor(tokens);
        cursor.seek(first);
        return Codec<Element>::read(cursor, out.emplace_back()).has_value();
    };
    auto expect = [](void* context, std::size_t count) {
        static_cast<std::vector<Element>*>(context)->reserve(count);
    };
    auto result = detail::read_streamed(text, ElementSink{key, take, expect, &taken}, elements);
    if (!result) return decode<T>(text);
    detail::trim_excess(taken);
    (*result).*elements = std::move(taken);
    return std::move(*result);
}

// Whether the text reads as decode_streaming reads it, each element dropped as soon as it is read:
// the outcome and every fault are those of decode<T>, but no element is kept, so checking a list
// of any length takes the memory of one element.
template <class T, class Element>
std::expected<void, DecodeError> check_streaming(std::string_view text, std::string_view key,
                                                 std::vector<Element> T::*elements) {
    auto take = [](void*, const Token* tokens, std::size_t first) {
        Cursor cursor(tokens);
        cursor.seek(first);
        return Codec<Element>::check(cursor).has_value();
    };
    if (detail::read_streamed(text, ElementSink{key, take, nullptr, nullptr}, elements)) return {};
    auto whole = decode<T>(text);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return {};
}

}  // namespace jsonread
