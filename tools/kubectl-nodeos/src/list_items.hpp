// The elements of a list answer's "items" array as pieces of the answer's own text, each with the
// line and column where it starts, so that every element can be read on its own by the
// operator's reader and a fault in it placed where it stands in the whole answer: the position
// the operator's message would carry were that element the first fault of the list.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "jsonread/decode_error.hpp"

namespace kubectl_nodeos {

struct ItemText {
    std::string_view text;
    std::size_t line = 1;    // of its first byte, counted from 1
    std::size_t column = 0;  // bytes of that line before its first byte
};

// The items of a well-formed list answer, in order; an error text when the answer is not
// well-formed JSON or holds no "items" array.
std::expected<std::vector<ItemText>, std::string> split_list_items(std::string_view answer);

// A fault found by reading `item` alone, moved to its place in the whole answer.
jsonread::DecodeError place_in_answer(jsonread::DecodeError fault, const ItemText& item);

}  // namespace kubectl_nodeos
