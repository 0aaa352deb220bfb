#include "speed_rule.hpp"

#include <algorithm>

namespace download::detail {

namespace {

constexpr int judgements_per_window = 4;

}  // namespace

SpeedRule::SpeedRule(std::uint64_t min_bytes_per_second, std::chrono::milliseconds window, Clock::time_point start)
    : min_bytes_per_second_(min_bytes_per_second),
      window_(std::max(window, std::chrono::milliseconds(judgements_per_window))),
      step_(window_ / judgements_per_window),
      samples_{{start, 0}},
      next_(start + step_) {}

std::optional<SpeedRule::Verdict> SpeedRule::judge(Clock::time_point now) {
    next_ = now + step_;
    samples_.push_back({now, received_});
    // The newest sample at least a window old is the base; older ones are no longer needed.
    while (samples_.size() > 1 && samples_[1].at <= now - window_) samples_.pop_front();
    const Sample& base = samples_.front();
    if (base.at > now - window_) return std::nullopt;  // less than a window so far
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - base.at);
    const std::uint64_t bytes = received_ - base.received;
    if (bytes * 1000 >= min_bytes_per_second_ * static_cast<std::uint64_t>(span.count())) return std::nullopt;
    return Verdict{bytes, span};
}

}  // namespace download::detail
