// The Content-Range field of a partial answer ("bytes 100-199/1000", "bytes */1000"): which bytes
// came and the size of the whole file, when the server tells it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace download::detail {

struct ContentRange {
    std::optional<std::uint64_t> first;  // absent in the "*" form of a 416 answer
    std::optional<std::uint64_t> last;
    std::optional<std::uint64_t> total;  // absent when the server wrote "*"
};

// Nothing for a field of another unit or of a broken form.
std::optional<ContentRange> parse_content_range(std::string_view field);

}  // namespace download::detail
