#include "duration.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace agent {
namespace {

struct Unit {
    std::string_view name;
    std::int64_t milliseconds;
};

// Longest names first where one is a prefix of another ("ms" before "m").
constexpr std::array<Unit, 4> units{{{"h", 3'600'000}, {"m", 60'000}, {"s", 1'000}, {"ms", 1}}};

// The unit at the front of `text`, as an index into `units`.
std::optional<std::size_t> unit_at(std::string_view text) {
    if (text.starts_with("ms")) return 3;
    for (std::size_t index = 0; index < 3; ++index) {
        if (text.starts_with(units[index].name)) return index;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::chrono::milliseconds, std::string> parse_duration(std::string_view text) {
    if (text == "0") return std::chrono::milliseconds(0);
    if (text.empty()) return std::unexpected(std::string("empty duration"));
    std::int64_t total = 0;
    std::size_t next_unit = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
        if (error != std::errc() || rest.front() == '-' || rest.front() == '+') {
            return std::unexpected(fmt::format("'{}' is not a duration such as 30s, 5m or 1h30m", text));
        }
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        const auto unit = unit_at(rest);
        if (!unit) return std::unexpected(fmt::format("'{}' needs a unit after each number: h, m, s or ms", text));
        if (*unit < next_unit) return std::unexpected(fmt::format("'{}' repeats a unit or has them out of order", text));
        const std::int64_t scale = units[*unit].milliseconds;
        if (number > (std::numeric_limits<std::int64_t>::max() - total) / scale) {
            return std::unexpected(fmt::format("'{}' is too long", text));
        }
        total += number * scale;
        next_unit = *unit + 1;
        rest.remove_prefix(units[*unit].name.size());
    }
    return std::chrono::milliseconds(total);
}

std::string duration_text(std::chrono::milliseconds value) {
    std::int64_t rest = value.count();
    if (rest <= 0) return "0s";
    std::string text;
    for (const Unit& unit : units) {
        const std::int64_t count = rest / unit.milliseconds;
        if (count == 0) continue;
        text += fmt::format("{}{}", count, unit.name);
        rest -= count * unit.milliseconds;
    }
    return text;
}

}  // namespace agent
