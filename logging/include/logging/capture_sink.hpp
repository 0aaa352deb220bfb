// A sink that keeps every line in memory, for tests that assert on what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace logging {

class CaptureSink final : public Sink {
public:
    bool write(std::string_view line) override {
        std::lock_guard lock(captured_lines_);
        lines_.emplace_back(line);
        return true;
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(captured_lines_);
        return lines_;
    }

    void clear() {
        std::lock_guard lock(captured_lines_);
        lines_.clear();
    }

private:
    mutable std::mutex captured_lines_;
    std::vector<std::string> lines_;
};

// Installs a CaptureSink without colours as the process logger (once per test binary) and
// returns it; later calls return the same sink.
CaptureSink& install_capture_sink();

}  // namespace logging
