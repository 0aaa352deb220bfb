// Time and randomness as the controller loop sees them: a monotonic clock and a source of
// uniform numbers. The back-off, the schedule and the watch take them as interfaces so that tests
// drive them with a manual clock and fixed numbers instead of waiting.
#pragma once

#include <chrono>
#include <random>

namespace controller_loop {

using TimePoint = std::chrono::steady_clock::time_point;
using std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

// The process's monotonic clock; the same clock Asio's steady_timer waits on.
class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // A number drawn uniformly from [0, 1).
    virtual double uniform() = 0;
};

// A Mersenne twister seeded from the system's entropy source.
class SystemRandomSource final : public RandomSource {
public:
    SystemRandomSource() : engine_(std::random_device{}()) {}
    double uniform() override { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }

private:
    std::mt19937_64 engine_;
};

}  // namespace controller_loop
