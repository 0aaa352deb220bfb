#include "crd/duration.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace crd {
namespace {

// Go's Duration is a signed count of nanoseconds; a sum above this cannot be one.
constexpr std::uint64_t longest = (std::uint64_t{1} << 63) - 1;

struct Unit {
    std::string_view name;
    std::uint64_t nanoseconds;
};

// "µs" in both of its spellings (micro sign, Greek mu), as Go takes them.
constexpr std::array<Unit, 8> units{{{"ns", 1},
                                     {"us", 1'000},
                                     {"\u00b5s", 1'000},
                                     {"\u03bcs", 1'000},
                                     {"ms", 1'000'000},
                                     {"s", 1'000'000'000},
                                     {"m", 60'000'000'000},
                                     {"h", 3'600'000'000'000}}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The digits at the front of `rest`, consumed; none when their value is past `longest`.
std::optional<std::uint64_t> leading_integer(std::string_view& rest) {
    std::uint64_t value = 0;
    while (!rest.empty() && is_digit(rest.front())) {
        const auto digit = static_cast<std::uint64_t>(rest.front() - '0');
        if (value > (longest - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        rest.remove_prefix(1);
    }
    return value;
}

struct Fraction {
    std::uint64_t digits = 0;  // the fraction's digits as a number ...
    std::uint64_t scale = 1;   // ... over this power of ten
};

// Eighteen digits of a fraction reach below a millionth of a nanosecond of the longest unit.
constexpr std::uint64_t finest_scale = 1'000'000'000'000'000'000;

// The digits after a decimal point, consumed; those past the eighteenth are read and dropped.
Fraction leading_fraction(std::string_view& rest) {
    Fraction fraction;
    while (!rest.empty() && is_digit(rest.front())) {
        if (fraction.scale < finest_scale) {
            fraction.digits = fraction.digits * 10 + static_cast<std::uint64_t>(rest.front() - '0');
            fraction.scale *= 10;
        }
        rest.remove_prefix(1);
    }
    return fraction;
}

const Unit* unit_named(std::string_view name) {
    for (const Unit& unit : units) {
        if (unit.name == name) return &unit;
    }
    return nullptr;
}

// The nanoseconds of `fraction` of `unit`, rounded down. The product needs more than 64 bits.
std::uint64_t fraction_of(const Fraction& fraction, const Unit& unit) {
    __extension__ typedef unsigned __int128 Wide;
    return static_cast<std::uint64_t>(Wide{fraction.digits} * unit.nanoseconds / fraction.scale);
}

}  // namespace

std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text) {
    const auto invalid = [&] { return std::unexpected("time: invalid duration " + quoted(text)); };
    std::string_view rest = text;
    if (rest.starts_with('-')) return std::unexpected("duration " + quoted(text) + " must not be negative");
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest == "0") return std::chrono::nanoseconds(0);
    if (rest.empty()) return invalid();
    std::uint64_t total = 0;
    while (!rest.empty()) {
        if (rest.front() != '.' && !is_digit(rest.front())) return invalid();
        const std::size_t before_whole = rest.size();
        const auto whole = leading_integer(rest);
        if (!whole) return invalid();
        const bool has_whole = rest.size() != before_whole;
        Fraction fraction;
        bool has_fraction = false;
        if (rest.starts_with('.')) {
            rest.remove_prefix(1);
            const std::size_t before_fraction = rest.size();
            fraction = leading_fraction(rest);
            has_fraction = rest.size() != before_fraction;
        }
        if (!has_whole && !has_fraction) return invalid();
        std::size_t unit_length = 0;
        while (unit_length < rest.size() && rest[unit_length] != '.' && !is_digit(rest[unit_length])) ++unit_length;
        if (unit_length == 0) return std::unexpected("time: missing unit in duration " + quoted(text));
        const std::string_view name = rest.substr(0, unit_length);
        rest.remove_prefix(unit_length);
        const Unit* unit = unit_named(name);
        if (unit == nullptr) return std::unexpected("time: unknown unit " + quoted(name) + " in duration " + quoted(text));
        if (*whole > longest / unit->nanoseconds) return invalid();
        std::uint64_t part = *whole * unit->nanoseconds;
        const std::uint64_t fractional = fraction_of(fraction, *unit);
        if (fractional > longest - part) return invalid();
        part += fractional;
        if (part > longest - total) return invalid();
        total += part;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::expected<std::chrono::milliseconds, std::string> parse_duration_ms(std::string_view text) {
    auto parsed = parse_duration(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::chrono::ceil<std::chrono::milliseconds>(*parsed);
}

std::string duration_text(std::chrono::milliseconds value) {
    using namespace std::chrono;
    if (value <= milliseconds(0)) return "0s";
    if (value < seconds(1)) return std::to_string(value.count()) + "ms";
    const auto whole_hours = duration_cast<hours>(value);
    const auto whole_minutes = duration_cast<minutes>(value - whole_hours);
    const auto rest = value - whole_hours - whole_minutes;
    std::string text;
    if (whole_hours.count() > 0) text += std::to_string(whole_hours.count()) + "h";
    if (whole_minutes.count() > 0) text += std::to_string(whole_minutes.count()) + "m";
    if (rest.count() == 0) return text;
    text += std::to_string(rest.count() / 1000);
    if (const auto millis = rest.count() % 1000; millis != 0) {
        // Trailing zeros of the fraction say nothing: 2.500s reads as 2.5s.
        std::string fraction = std::to_string(1000 + millis).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + "s";
}

}  // namespace crd
