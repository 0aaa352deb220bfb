#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "logging/logger.hpp"

namespace logging {
namespace {

// Lines longer than PIPE_BUF are written in several write(2) calls; the mutex keeps another
// thread's line from landing between them.
class StdoutSink final : public Sink {
public:
    bool write(std::string_view line) override {
        std::lock_guard lock(stdout_writes_);
        return write_all(STDOUT_FILENO, line);
    }

private:
    std::mutex stdout_writes_;
};

}  // namespace

std::unique_ptr<Sink> make_stdout_sink() { return std::make_unique<StdoutSink>(); }

bool colours_from_environment() {
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || *value == '\0';
}

}  // namespace logging
