// Records: a type becomes readable (and printable, see debug_text.hpp) by declaring its field
// table, a specialization of RecordSpec:
//
//     template <> struct jsonread::RecordSpec<Point> {
//         static constexpr std::string_view name = "Point";
//         static constexpr auto fields = std::tuple{field<&Point::x>("x"), field<&Point::y>("y")};
//     };
//
// The object form is read key by key in document order: unknown keys are skipped with their
// values, a field key met twice fails, and at the closing brace the first absent required field
// in declaration order fails. The array form holds every field's value in declaration order;
// a record whose spec declares `static constexpr bool object_form_only = true;` refuses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "jsonread/codecs.hpp"
#include "jsonread/key_table.hpp"

namespace jsonread {

template <class T>
struct RecordSpec;

enum class Presence : std::uint8_t {
    Required,    // absence fails with "missing field"
    Optional,    // absence leaves the default value
    Repeatable,  // like Optional, and a repeated key keeps the last value
};

template <class M>
struct MemberPointer;
template <class R, class V>
struct MemberPointer<V R::*> {
    using Record = R;
    using Value = V;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <auto Member, class Reader>
struct Field {
    using Value = typename MemberPointer<decltype(Member)>::Value;
    static constexpr auto member = Member;

    std::string_view key;
    Presence presence;
    bool redacted = false;  // its value never appears in debug texts

    // Reads into the record's member, or only checks the value when `record` is nullptr.
    template <class Out>
    static Outcome visit(Cursor& cursor, Out record) {
        return read_or_check<Reader>(cursor, record, [](auto& whole) -> auto& { return whole.*Member; });
    }
};

// A field read by its type's own reader; optional values may be absent, others are required.
template <auto Member, class Reader = Codec<typename MemberPointer<decltype(Member)>::Value>>
constexpr auto field(std::string_view key) {
    using Value = typename MemberPointer<decltype(Member)>::Value;
    return Field<Member, Reader>{key, is_optional<Value> ? Presence::Optional : Presence::Required};
}

// A field with an explicit presence rule and, where needed, a reader of its own.
template <auto Member, class Reader = Codec<typename MemberPointer<decltype(Member)>::Value>>
constexpr auto field(std::string_view key, Presence presence) {
    return Field<Member, Reader>{key, presence};
}

// A field whose value is read as usual but is replaced by a placeholder in debug texts.
template <auto Member>
constexpr auto secret_field(std::string_view key) {
    auto declared = field<Member>(key);
    declared.redacted = true;
    return declared;
}

template <class T>
concept Record = requires {
    RecordSpec<T>::name;
    RecordSpec<T>::fields;
};

template <Record T>
struct Codec<T> : ReadOrCheck<Codec<T>, T> {
    static constexpr auto& fields = RecordSpec<T>::fields;
    static constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    static_assert(field_count <= 64);
    static constexpr bool object_form_only = [] {
        if constexpr (requires { RecordSpec<T>::object_form_only; }) {
            return RecordSpec<T>::object_form_only;
        } else {
            return false;
        }
    }();

    template <class Out>
    static Outcome visit(Cursor& cursor, Out out) {
        switch (cursor.peek().kind) {
            case TokenKind::ObjectBegin:
                return read_object(cursor, out);
            case TokenKind::ArrayBegin:
                if (!object_form_only) return read_array(cursor, out);
                [[fallthrough]];
            default:
                return std::unexpected(invalid_type(cursor, fmt::format("struct {}", RecordSpec<T>::name)));
        }
    }

    // The declaration index of the field named `key`; field_count when there is none.
    static constexpr std::size_t field_index(std::string_view key) { return key_table.find(key); }

private:
    static constexpr KeyTable<field_count> key_table{std::apply(
        [](const auto&... declared) { return std::array<std::string_view, field_count>{declared.key...}; }, fields)};

    template <class Out>
    static Outcome read_object(Cursor& cursor, Out out) {
        cursor.advance();
        std::uint64_t seen = 0;
        while (cursor.peek().kind == TokenKind::Key) {
            const std::string_view key = cursor.peek().text();
            const std::size_t key_position = cursor.position();
            cursor.advance();
            const std::size_t index = field_index(key);
            if (index == field_count) {
                cursor.skip_value();
                continue;
            }
            if (auto read = field_readers<Out>[index](cursor, out, key_position, seen); !read) return read;
        }
        if (auto missing = first_missing(seen, std::make_index_sequence<field_count>{})) {
            return std::unexpected(
                Fault{fmt::format("missing field `{}`", *missing), cursor.position()});
        }
        cursor.advance();
        return {};
    }

    template <std::size_t I, class Out>
    static Outcome read_field(Cursor& cursor, Out out, std::size_t key_position,
                              std::uint64_t& seen) {
        const auto& declared = std::get<I>(fields);
        constexpr std::uint64_t bit = std::uint64_t{1} << I;
        if (seen & bit) {
            if (declared.presence != Presence::Repeatable) {
                return std::unexpected(
                    Fault{fmt::format("duplicate field `{}`", declared.key), key_position});
            }
            if constexpr (keeps<Out>) (*out).*(declared.member) = {};
        }
        seen |= bit;
        return declared.visit(cursor, out);
    }

    template <class Out>
    using FieldReader = Outcome (*)(Cursor&, Out, std::size_t, std::uint64_t&);
    template <class Out>
    static constexpr auto field_readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<FieldReader<Out>, field_count>{&read_field<I, Out>...};
    }(std::make_index_sequence<field_count>{});

    template <std::size_t... I>
    static std::optional<std::string_view> first_missing(std::uint64_t seen,
                                                         std::index_sequence<I...>) {
        std::optional<std::string_view> missing;
        ((std::get<I>(fields).presence == Presence::Required && !(seen & (std::uint64_t{1} << I))
              ? (missing = std::get<I>(fields).key, true)
              : false) ||
         ...);
        return missing;
    }

    template <class Out>
    static Outcome read_array(Cursor& cursor, Out out) {
        const std::size_t close = cursor.peek().close();
        cursor.advance();
        std::size_t count = 0;
        Outcome result;
        auto read_next = [&](const auto& declared) {
            if (cursor.peek().kind == TokenKind::ArrayEnd) {
                result = std::unexpected(length_fault(count, close));
                return false;
            }
            result = declared.visit(cursor, out);
            ++count;
            return result.has_value();
        };
        std::apply([&](const auto&... declared) { (read_next(declared) && ...); }, fields);
        if (!result) return result;
        if (cursor.peek().kind != TokenKind::ArrayEnd) {
            return std::unexpected(length_fault(count + cursor.count_rest_of_array(), close));
        }
        cursor.advance();
        return {};
    }

    static Fault length_fault(std::size_t count, std::size_t close) {
        return Fault{fmt::format("invalid length {}, expected struct {} with {} element{}", count,
                                 RecordSpec<T>::name, field_count, field_count == 1 ? "" : "s"),
                     close};
    }
};

}  // namespace jsonread
