// The debug text of a ReconcileAction, shown in the entry's outcome lines: the delay in the
// largest unit that keeps it short ("3s", "1.5s", "250ms", "40ns"), or None.
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "controller/contract.hpp"

namespace controller {
namespace {

// `whole` units plus `fraction` of `fraction_digits` decimal places, trailing zeros dropped.
std::string decimal_with_unit(std::int64_t whole, std::int64_t fraction, int fraction_digits,
                              std::string_view unit) {
    if (fraction == 0) return fmt::format("{}{}", whole, unit);
    std::string digits = fmt::format("{:0{}}", fraction, fraction_digits);
    while (digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}{}", whole, digits, unit);
}

std::string duration_text(std::chrono::nanoseconds delay) {
    const std::int64_t ns = delay.count();
    if (ns >= 1'000'000'000) return decimal_with_unit(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return decimal_with_unit(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return decimal_with_unit(ns / 1'000, ns % 1'000, 3, "µs");
    return fmt::format("{}ns", ns);
}

}  // namespace

std::string ReconcileAction::debug() const {
    if (!requeue_after) return "ReconcileAction { requeue_after: None }";
    return fmt::format("ReconcileAction {{ requeue_after: Some({}) }}", duration_text(*requeue_after));
}

}  // namespace controller
