// Finding one field of a record on a tape that its reader has already accepted, in either of the
// record's forms: by key in the object form, by declaration index in the array form. For readers
// that check a whole value once and then pick out the few parts they keep.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>

#include "jsonread/record.hpp"

namespace jsonread {

// The declaration index of the field named `key` in T's field table; the field count when none.
template <Record T>
constexpr std::size_t field_position(std::string_view key) {
    return std::apply(
        [&](const auto&... declared) {
            std::size_t index = 0;
            std::size_t found = sizeof...(declared);
            ((found = (found == sizeof...(declared) && declared.key == key) ? index : found, ++index), ...);
            return found;
        },
        RecordSpec<T>::fields);
}

// The token of the value of T's field `key` in the record starting at token `at`, or none when
// the field is absent. Only for a record that T's reader has accepted there: its keys are then
// unique and its array form complete.
template <Record T>
std::optional<std::size_t> find_field(const Token* tokens, std::size_t at, std::string_view key) {
    Cursor cursor(tokens);
    cursor.seek(at);
    const bool object_form = cursor.peek().kind == TokenKind::ObjectBegin;
    cursor.advance();
    if (!object_form) {
        const std::size_t index = field_position<T>(key);
        for (std::size_t skipped = 0; skipped < index; ++skipped) cursor.skip_value();
        return cursor.position();
    }
    while (cursor.peek().kind == TokenKind::Key) {
        const bool wanted = cursor.peek().text() == key;
        cursor.advance();
        if (wanted) return cursor.position();
        cursor.skip_value();
    }
    return std::nullopt;
}

}  // namespace jsonread
