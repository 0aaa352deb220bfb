#include "backoff.hpp"

#include <chrono>

namespace controller_loop {
namespace {

using namespace std::chrono_literals;

constexpr nanoseconds interval_at_start = 500ms;
// After a quiet spell the series starts a little higher than at start-up.
constexpr nanoseconds interval_after_reset = 800ms;
constexpr nanoseconds largest_interval = 30s;
constexpr nanoseconds quiet_spell = 120s;

}  // namespace

Backoff::Backoff(const Clock& clock, RandomSource& random)
    : clock_(clock), random_(random), interval_(interval_at_start) {}

nanoseconds Backoff::next_delay() {
    const TimePoint now = clock_.now();
    if (last_draw_ && now - *last_draw_ > quiet_spell) interval_ = interval_after_reset;
    last_draw_ = now;

    // Randomisation factor 1.0: anywhere from no pause to twice the interval, both ends included.
    const double span = 2.0 * static_cast<double>(interval_.count()) + 1.0;
    const nanoseconds delay(static_cast<nanoseconds::rep>(random_.uniform() * span));

    interval_ = interval_ >= largest_interval / 2 ? largest_interval : interval_ * 2;
    return delay;
}

}  // namespace controller_loop
