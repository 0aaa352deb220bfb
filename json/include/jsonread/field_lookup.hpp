// Finding fields of a record on a tape that its reader has already accepted, in either of the
// record's forms: by key in the object form, by declaration index in the array form. For readers
// that check a whole value once and then pick out the few parts they keep.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "jsonread/record.hpp"

namespace jsonread {

// The tokens of the values of T's fields `keys` in the record starting at token `at`, each none
// when its field is absent, found in one pass over the record. Only for a record that T's
// reader has accepted there: its array form is then complete and its keys unique, but for a
// repeatable field, whose first value this finds while the reader keeps the last.
template <Record T, std::size_t K>
std::array<std::optional<std::size_t>, K> find_fields(const Token* tokens, std::size_t at,
                                                      const std::array<std::string_view, K>& keys) {
    std::array<std::optional<std::size_t>, K> found{};
    Cursor cursor(tokens);
    cursor.seek(at);
    const bool object_form = cursor.peek().kind == TokenKind::ObjectBegin;
    cursor.advance();
    if (!object_form) {
        for (std::size_t index = 0; index < Codec<T>::field_count; ++index) {
            for (std::size_t k = 0; k < K; ++k) {
                if (Codec<T>::field_index(keys[k]) == index) found[k] = cursor.position();
            }
            cursor.skip_value();
        }
        return found;
    }
    std::size_t missing = K;
    while (missing != 0 && cursor.peek().kind == TokenKind::Key) {
        const std::string_view key = cursor.peek().text();
        cursor.advance();
        for (std::size_t k = 0; k < K; ++k) {
            if (key == keys[k]) {
                found[k] = cursor.position();
                --missing;
                break;
            }
        }
        cursor.skip_value();
    }
    return found;
}

// find_fields for one field.
template <Record T>
std::optional<std::size_t> find_field(const Token* tokens, std::size_t at, std::string_view key) {
    return find_fields<T, 1>(tokens, at, {key})[0];
}

}  // namespace jsonread
