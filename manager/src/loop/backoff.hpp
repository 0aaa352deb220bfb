// The randomised exponential back-off between watch failures. The interval starts at 0.5 s,
// doubles after every draw up to 30 s, and falls back to 0.8 s only when the previous draw is
// more than 120 s old; success never resets it, and there is no limit on the number of draws.
#pragma once

#include <optional>

#include "clock.hpp"

namespace controller_loop {

class Backoff {
public:
    Backoff(const Clock& clock, RandomSource& random);

    // The pause before the next step of the watch, drawn from [0, 2 x interval].
    nanoseconds next_delay();

private:
    const Clock& clock_;
    RandomSource& random_;
    nanoseconds interval_;
    std::optional<TimePoint> last_draw_;
};

}  // namespace controller_loop
