// The readers of the value types: text, booleans, integers of each width, optional values,
// sequences and string-keyed maps. Each is a Codec<T> with
//     static Outcome read(Cursor&, T& out);
//     static Outcome check(Cursor&);   // the same faults, nothing kept
// records get theirs from record.hpp, so a type nests in any other without more code. Both run
// one procedure that keeps what it reads only when given a place for it, so checking a value can
// never judge it differently from reading it.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "jsonread/cursor.hpp"

namespace jsonread {

template <class T>
struct Codec;

template <class T>
concept Readable = requires(Cursor& cursor, T& out) {
    { Codec<T>::read(cursor, out) } -> std::same_as<Outcome>;
};

// Gives a reader its `read` and `check` from one `visit(Cursor&, Out out)`, where `out` is where
// the value goes (a T*) or nullptr when it is only checked; `keeps<Out>` tells them apart at
// compile time, so checking needs no reader of the parts it would have kept.
template <class Out>
inline constexpr bool keeps = !std::is_null_pointer_v<Out>;

template <class Reader, class T>
struct ReadOrCheck {
    static Outcome read(Cursor& cursor, T& out) { return Reader::visit(cursor, &out); }
    static Outcome check(Cursor& cursor) { return Reader::visit(cursor, nullptr); }
};

// Reads a value with `Reader` into `*out`, or checks it when `out` is nullptr.
template <class Reader, class Out, class Place>
Outcome read_or_check(Cursor& cursor, Out out, Place&& place) {
    if constexpr (keeps<Out>) {
        return Reader::read(cursor, place(*out));
    } else {
        return Reader::check(cursor);
    }
}

template <>
struct Codec<std::string> : ReadOrCheck<Codec<std::string>, std::string> {
    template <class Out>
    static Outcome visit(Cursor& cursor, Out out) {
        const Token& token = cursor.peek();
        if (token.kind != TokenKind::String) return std::unexpected(invalid_type(cursor, "a string"));
        if constexpr (keeps<Out>) out->assign(token.text_data, token.aux);
        cursor.advance();
        return {};
    }
};

template <>
struct Codec<bool> : ReadOrCheck<Codec<bool>, bool> {
    template <class Out>
    static Outcome visit(Cursor& cursor, Out out) {
        const TokenKind kind = cursor.peek().kind;
        if (kind != TokenKind::True && kind != TokenKind::False) {
            return std::unexpected(invalid_type(cursor, "a boolean"));
        }
        if constexpr (keeps<Out>) *out = kind == TokenKind::True;
        cursor.advance();
        return {};
    }
};

// The short names by which messages call the integer types.
template <class T>
inline constexpr std::string_view integer_name = "";
template <>
inline constexpr std::string_view integer_name<std::int32_t> = "i32";
template <>
inline constexpr std::string_view integer_name<std::int64_t> = "i64";
template <>
inline constexpr std::string_view integer_name<std::uint16_t> = "u16";
template <>
inline constexpr std::string_view integer_name<std::uint32_t> = "u32";
template <>
inline constexpr std::string_view integer_name<std::uint64_t> = "u64";

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> : ReadOrCheck<Codec<T>, T> {
    template <class Out>
    static Outcome visit(Cursor& cursor, Out out) {
        const Token& token = cursor.peek();
        const bool signed_value = token.kind == TokenKind::Int;
        if (!signed_value && token.kind != TokenKind::Uint) {
            return std::unexpected(invalid_type(cursor, integer_name<T>));
        }
        const bool fits = signed_value ? std::in_range<T>(token.int_value)
                                       : std::in_range<T>(token.uint_value);
        if (!fits) return std::unexpected(invalid_integer(cursor, integer_name<T>));
        if constexpr (keeps<Out>) *out = signed_value ? static_cast<T>(token.int_value) : static_cast<T>(token.uint_value);
        cursor.advance();
        return {};
    }
};

template <Readable T>
struct Codec<std::optional<T>> : ReadOrCheck<Codec<std::optional<T>>, std::optional<T>> {
    template <class Out>
    static Outcome visit(Cursor& cursor, Out out) {
        if (cursor.peek().kind == TokenKind::Null) {
            if constexpr (keeps<Out>) out->reset();
            cursor.advance();
            return {};
        }
        return read_or_check<Codec<T>>(cursor, out, [](std::optional<T>& place) -> T& { return place.emplace(); });
    }
};

template <Readable T>
struct Codec<std::vector<T>> : ReadOrCheck<Codec<std::vector<T>>, std::vector<T>> {
    template <class Out>
    static Outcome visit(Cursor& cursor, Out out) {
        if (cursor.peek().kind != TokenKind::ArrayBegin) {
            return std::unexpected(invalid_type(cursor, "a sequence"));
        }
        cursor.advance();
        if constexpr (keeps<Out>) {
            out->clear();
            // Knowing the count up front spares moving every element on regrowth.
            out->reserve(cursor.count_rest_of_array());
        }
        while (cursor.peek().kind != TokenKind::ArrayEnd) {
            auto read = read_or_check<Codec<T>>(cursor, out, [](std::vector<T>& place) -> T& { return place.emplace_back(); });
            if (!read) return read;
        }
        cursor.advance();
        return {};
    }
};

// A repeated key keeps its last value, as a map naturally does.
template <Readable V>
struct Codec<std::map<std::string, V>> : ReadOrCheck<Codec<std::map<std::string, V>>, std::map<std::string, V>> {
    template <class Out>
    static Outcome visit(Cursor& cursor, Out out) {
        if (cursor.peek().kind != TokenKind::ObjectBegin) {
            return std::unexpected(invalid_type(cursor, "a map"));
        }
        if constexpr (keeps<Out>) out->clear();
        cursor.advance();
        while (cursor.peek().kind == TokenKind::Key) {
            const std::string_view key = cursor.peek().text();
            cursor.advance();
            if constexpr (keeps<Out>) {
                V value{};
                if (auto read = Codec<V>::read(cursor, value); !read) return read;
                // Servers write map keys sorted, so appending at the end is the common case.
                out->insert_or_assign(out->end(), std::string(key), std::move(value));
            } else {
                if (auto checked = Codec<V>::check(cursor); !checked) return checked;
            }
        }
        cursor.advance();
        return {};
    }
};

// A sequence where null stands for an empty one.
template <Readable T>
struct NullAsEmpty : ReadOrCheck<NullAsEmpty<T>, std::vector<T>> {
    template <class Out>
    static Outcome visit(Cursor& cursor, Out out) {
        if (cursor.peek().kind == TokenKind::Null) {
            if constexpr (keeps<Out>) out->clear();
            cursor.advance();
            return {};
        }
        return Codec<std::vector<T>>::visit(cursor, out);
    }
};

// Any JSON value; kept when it is a string, else skipped and the result left empty.
struct StringIfString : ReadOrCheck<StringIfString, std::optional<std::string>> {
    template <class Out>
    static Outcome visit(Cursor& cursor, Out out) {
        if constexpr (keeps<Out>) {
            if (cursor.peek().kind == TokenKind::String) {
                out->emplace(cursor.peek().text());
            } else {
                out->reset();
            }
        }
        cursor.skip_value();
        return {};
    }
};

// Any JSON value, kept as compact JSON text. Every value is one, so checking only steps over it.
struct CompactJson {
    static Outcome read(Cursor& cursor, std::string& out);
    static Outcome read(Cursor& cursor, std::optional<std::string>& out) {
        if (cursor.peek().kind == TokenKind::Null) {
            out.reset();
            cursor.advance();
            return {};
        }
        return read(cursor, out.emplace());
    }
    static Outcome check(Cursor& cursor) {
        cursor.skip_value();
        return {};
    }
};

}  // namespace jsonread
