/*
 * Cuts a JSON list answer into its items without copying them. A full parse first proves the text
 * well-formed; a light scan over the same bytes then finds the "items" array and the bounds of
 * each element. The scan helpers take a byte offset and return the one where the next step goes
 * on, and they rely on that parse instead of checking the syntax again. The pieces are views, so
 * the answer's text must outlive them.
 */
#include "list_items.hpp"

#include <boost/json/parse.hpp>

namespace kubectl_nodeos {
namespace {

// These four are all the whitespace JSON allows between tokens.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

// The end of the string whose opening quote is at `at` (one past its closing quote).
std::size_t string_end(std::string_view text, std::size_t at) {
    for (++at; at < text.size(); ++at) {
        // The byte after a backslash is skipped unseen, so an escaped quote does not end the
        // string.
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            return at + 1;
        }
    }
    return text.size();
}

// One past the value starting at `at`; the text is known to be well-formed.
std::size_t value_end(std::string_view text, std::size_t at) {
    if (text[at] == '"') return string_end(text, at);
    if (text[at] != '{' && text[at] != '[') {
        while (at < text.size() && !is_blank(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
        return at;
    }
    // One counter serves braces and brackets, which is enough in well-formed text, where they pair
    // up: {"a":[1]} goes 1, 2, 1, 0 and ends at the last brace.
    int depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            // Strings are jumped over whole, so a brace inside one does not change the depth.
            at = string_end(text, at);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return at + 1;
        ++at;
    }
    return text.size();
}

// The top-level key at `at` (raw text between the quotes; list answers carry no escapes in keys).
std::string_view key_at(std::string_view text, std::size_t at) {
    // For "items" with its opening quote at 10, `end` is 17 and the key is the 17 - 10 - 2 = 5
    // bytes from 11.
    const std::size_t end = string_end(text, at);
    return text.substr(at + 1, end - at - 2);
}

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// Walks forward from `from` (at `position`) to `to`, counting lines.
Position advance(std::string_view text, std::size_t from, std::size_t to, Position position) {
    for (std::size_t at = from; at < to; ++at) {
        if (text[at] == '\n') {
            ++position.line;
            position.column = 0;
        } else {
            ++position.column;
        }
    }
    return position;
}

std::vector<ItemText> array_elements(std::string_view text, std::size_t open) {
    std::vector<ItemText> items;
    Position position = advance(text, 0, open + 1, {});
    std::size_t walked = open + 1;
    std::size_t at = skip_blanks(text, open + 1);
    while (at < text.size() && text[at] != ']') {
        const std::size_t end = value_end(text, at);
        // Counting resumes at the previous element's start, so the answer is walked once and not
        // from its beginning for each item.
        position = advance(text, walked, at, position);
        walked = at;
        items.push_back(ItemText{text.substr(at, end - at), position.line, position.column});
        at = skip_blanks(text, end);
        if (at < text.size() && text[at] == ',') at = skip_blanks(text, at + 1);
    }
    return items;
}

}  // namespace

std::expected<std::vector<ItemText>, std::string> split_list_items(std::string_view answer) {
    boost::system::error_code failure;
    boost::json::parse(answer, failure);
    if (failure) return std::unexpected("the list answer is not well-formed JSON: " + failure.message());
    std::size_t at = skip_blanks(answer, 0);
    if (at >= answer.size() || answer[at] != '{') return std::unexpected(std::string("the list answer is not an object"));
    at = skip_blanks(answer, at + 1);
    while (at < answer.size() && answer[at] == '"') {
        const std::string_view key = key_at(answer, at);
        at = skip_blanks(answer, string_end(answer, at));
        at = skip_blanks(answer, at + 1);  // past the colon
        // Values of other keys are stepped over whole, so a nested "items" is never taken for the
        // list's own. An "items" that is not an array, such as null, is passed over too and ends
        // in the error below.
        if (key == "items" && answer[at] == '[') return array_elements(answer, at);
        at = skip_blanks(answer, value_end(answer, at));
        if (at < answer.size() && answer[at] == ',') at = skip_blanks(answer, at + 1);
    }
    return std::unexpected(std::string("the list answer holds no items array"));
}

jsonread::DecodeError place_in_answer(jsonread::DecodeError fault, const ItemText& item) {
    if (fault.line == 0) return fault;
    if (fault.line == 1) fault.column += item.column;
    fault.line += item.line - 1;
    return fault;
}

}  // namespace kubectl_nodeos
