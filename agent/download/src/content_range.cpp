/*
 * Splits the field at the slash and the dash and accepts it only when its numbers agree with each
 * other, so a caller never gets a reversed range or one past the end of the file.
 */
#include "content_range.hpp"

#include <charconv>

namespace download::detail {

namespace {

// The whole text must be digits: from_chars takes no blank or plus sign, and a value beyond 64
// bits is an error.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || failed != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view field) {
    constexpr std::string_view unit = "bytes ";
    if (!field.starts_with(unit)) return std::nullopt;
    field.remove_prefix(unit.size());
    const auto slash = field.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view span = field.substr(0, slash);
    const std::string_view size = field.substr(slash + 1);

    ContentRange range;
    if (size != "*") {
        range.total = number(size);
        if (!range.total) return std::nullopt;
    }
    if (span == "*") return range.total ? std::optional(range) : std::nullopt;
    const auto dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    range.first = number(span.substr(0, dash));
    range.last = number(span.substr(dash + 1));
    if (!range.first || !range.last || *range.last < *range.first) return std::nullopt;
    // Positions count from 0, so "0-999/1000" is the whole file and "0-1000/1000" is refused.
    if (range.total && *range.last >= *range.total) return std::nullopt;
    return range;
}

}  // namespace download::detail
