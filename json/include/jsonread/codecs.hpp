// The readers of the value types: text, booleans, integers of each width, optional values,
// sequences and string-keyed maps. Each is a Codec<T> with
//     static Outcome read(Cursor&, T& out);
// records get theirs from record.hpp, so a type nests in any other without more code.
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

template <>
struct Codec<std::string> {
    static Outcome read(Cursor& cursor, std::string& out) {
        const Token& token = cursor.peek();
        if (token.kind != TokenKind::String) return std::unexpected(invalid_type(cursor, "a string"));
        out.assign(token.text_data, token.aux);
        cursor.advance();
        return {};
    }
};

template <>
struct Codec<bool> {
    static Outcome read(Cursor& cursor, bool& out) {
        const TokenKind kind = cursor.peek().kind;
        if (kind != TokenKind::True && kind != TokenKind::False) {
            return std::unexpected(invalid_type(cursor, "a boolean"));
        }
        out = kind == TokenKind::True;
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
struct Codec<T> {
    static Outcome read(Cursor& cursor, T& out) {
        const Token& token = cursor.peek();
        const bool signed_value = token.kind == TokenKind::Int;
        if (!signed_value && token.kind != TokenKind::Uint) {
            return std::unexpected(invalid_type(cursor, integer_name<T>));
        }
        const bool fits = signed_value ? std::in_range<T>(token.int_value)
                                       : std::in_range<T>(token.uint_value);
        if (!fits) return std::unexpected(invalid_integer(cursor, integer_name<T>));
        out = signed_value ? static_cast<T>(token.int_value) : static_cast<T>(token.uint_value);
        cursor.advance();
        return {};
    }
};

template <Readable T>
struct Codec<std::optional<T>> {
    static Outcome read(Cursor& cursor, std::optional<T>& out) {
        if (cursor.peek().kind == TokenKind::Null) {
            out.reset();
            cursor.advance();
            return {};
        }
        return Codec<T>::read(cursor, out.emplace());
    }
};

template <Readable T>
struct Codec<std::vector<T>> {
    static Outcome read(Cursor& cursor, std::vector<T>& out) {
        if (cursor.peek().kind != TokenKind::ArrayBegin) {
            return std::unexpected(invalid_type(cursor, "a sequence"));
        }
        out.clear();
        cursor.advance();
        // Knowing the count up front spares moving every element on regrowth.
        out.reserve(cursor.count_rest_of_array());
        while (cursor.peek().kind != TokenKind::ArrayEnd) {
            if (auto read = Codec<T>::read(cursor, out.emplace_back()); !read) return read;
        }
        cursor.advance();
        return {};
    }
};

// A repeated key keeps its last value, as a map naturally does.
template <Readable V>
struct Codec<std::map<std::string, V>> {
    static Outcome read(Cursor& cursor, std::map<std::string, V>& out) {
        if (cursor.peek().kind != TokenKind::ObjectBegin) {
            return std::unexpected(invalid_type(cursor, "a map"));
        }
        out.clear();
        cursor.advance();
        while (cursor.peek().kind == TokenKind::Key) {
            std::string key(cursor.peek().text());
            cursor.advance();
            V value{};
            if (auto read = Codec<V>::read(cursor, value); !read) return read;
            // Servers write map keys sorted, so appending at the end is the common case.
            out.insert_or_assign(out.end(), std::move(key), std::move(value));
        }
        cursor.advance();
        return {};
    }
};

// A sequence where null stands for an empty one.
template <Readable T>
struct NullAsEmpty {
    static Outcome read(Cursor& cursor, std::vector<T>& out) {
        if (cursor.peek().kind == TokenKind::Null) {
            out.clear();
            cursor.advance();
            return {};
        }
        return Codec<std::vector<T>>::read(cursor, out);
    }
};

// Any JSON value; kept when it is a string, else skipped and the result left empty.
struct StringIfString {
    static Outcome read(Cursor& cursor, std::optional<std::string>& out) {
        if (cursor.peek().kind == TokenKind::String) {
            out.emplace(cursor.peek().text());
        } else {
            out.reset();
        }
        cursor.skip_value();
        return {};
    }
};

// Any JSON value, kept as compact JSON text.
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
};

}  // namespace jsonread
