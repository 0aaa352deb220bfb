// The minimum-speed rule of a transfer: fewer bytes than `min_bytes_per_second` over the last
// `window` end it. Judged at a few points per window against the byte count of one window
// earlier, so a transfer that was fast and then slows to a drip ends about one window after it
// slowed, and a short pause inside a fast window passes. Time comes in from the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace download::detail {

class SpeedRule {
public:
    using Clock = std::chrono::steady_clock;

    struct Verdict {
        std::uint64_t bytes;  // received over `span`
        std::chrono::milliseconds span;
    };

    SpeedRule(std::uint64_t min_bytes_per_second, std::chrono::milliseconds window, Clock::time_point start);

    void received(std::uint64_t bytes) { received_ += bytes; }
    // When `judge` wants to be called next.
    Clock::time_point next_judgement() const { return next_; }
    // A verdict when the last window (or a little more) brought too few bytes.
    std::optional<Verdict> judge(Clock::time_point now);

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t received;
    };

    std::uint64_t min_bytes_per_second_;
    std::chrono::milliseconds window_;
    std::chrono::milliseconds step_;
    std::uint64_t received_ = 0;
    std::deque<Sample> samples_;
    Clock::time_point next_;
};

}  // namespace download::detail
