#include <atomic>

#include <unistd.h>

#include "logging/logger.hpp"

namespace logging {
namespace {

struct Installed {
    std::unique_ptr<Sink> sink;
    bool colours;
};

// The one piece of global mutable state: set once, never replaced, never freed (lines may be
// logged by worker threads while the process exits).
std::atomic<Installed*> installed_logger{nullptr};

void report_lost_line() {
    constexpr std::string_view notice = "logging: a log line could not be written to standard output\n";
    write_all(STDERR_FILENO, notice);
}

}  // namespace

std::expected<void, InstallError> install(std::unique_ptr<Sink> sink, bool colours) {
    auto* candidate = new Installed{std::move(sink), colours};
    Installed* expected = nullptr;
    if (!installed_logger.compare_exchange_strong(expected, candidate)) {
        delete candidate;
        return std::unexpected(InstallError{"a global logger has already been installed"});
    }
    return {};
}

void emit(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    Installed* logger = installed_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    SpanRef span = current_span();
    std::string line = format_line(now(), level, span.get(), target, message, logger->colours);
    if (!logger->sink->write(line)) report_lost_line();
}

}  // namespace logging
