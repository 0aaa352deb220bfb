// The wall clock the agent reads for its maintenance window and its back-off deadlines, behind an
// interface so that the logic that reads it can be driven by a test's clock.
#pragma once

#include <chrono>

namespace agent {

class WallClock {
public:
    virtual ~WallClock() = default;
    virtual std::chrono::sys_seconds now() const = 0;
};

class SystemWallClock final : public WallClock {
public:
    std::chrono::sys_seconds now() const override {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    }
};

}  // namespace agent
