// Finding one field of a record on a tape that its reader has already accepted, in either of the
// record's forms: by key in the object form, by declaration index in the array form. For readers
// that check a whole value once and then pick out the few parts they keep.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "jsonread/record.hpp"

namespace jsonread {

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
        const std::size_t index = Codec<T>::field_index(key);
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
