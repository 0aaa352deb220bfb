// The process-wide logger: levels, targets, spans and the one line layout every module writes.
//
// Lines are formatted here and handed whole to a Sink; the standard-output sink writes each line
// at once, whole, even from many threads. Only INFO and above are shown: the level test is a
// compile-time constant, so TRACE and DEBUG calls cost one branch and format nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The most verbose level shown; fixed, no option changes it.
inline constexpr Level shown_level = Level::Info;

constexpr bool enabled(Level level) { return level >= shown_level; }

struct Field {
    std::string name;
    std::string value;
};

// One span: a name and its fields, linked to the span it was opened in.
struct Span {
    std::string name;
    std::vector<Field> fields;
    std::shared_ptr<const Span> parent;
};
using SpanRef = std::shared_ptr<const Span>;

// A new span whose parent is the span current on this thread.
SpanRef make_span(std::string name, std::vector<Field> fields);

// The span the calling thread is in, or null.
SpanRef current_span();

// Makes a span current on this thread for the guard's lifetime; restores the previous one.
class SpanScope {
public:
    explicit SpanScope(SpanRef span);
    ~SpanScope();
    SpanScope(const SpanScope&) = delete;
    SpanScope& operator=(const SpanScope&) = delete;

private:
    SpanRef previous_;
};

// Where finished lines go. write() returns false when the line could not be written.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool write(std::string_view line) = 0;
};

// Writes all of the text to a file descriptor with write(2), going on after partial writes and
// interruptions; false when a write fails. Async-signal-safe.
bool write_all(int fd, std::string_view text) noexcept;

// Writes each line to file descriptor 1 with write(2), unbuffered, whole, serialised by a mutex.
std::unique_ptr<Sink> make_stdout_sink();

// True unless NO_COLOR is set to a non-empty value.
bool colours_from_environment();

// A wall-clock reading in microseconds since the epoch, or none when the clock cannot be read.
using Timestamp = std::optional<std::chrono::sys_time<std::chrono::microseconds>>;
Timestamp now();

// The whole line, newline included.
std::string format_line(const Timestamp& time, Level level, const Span* span,
                        std::string_view target, std::string_view message, bool colours);

struct InstallError {
    std::string message;
};

// Installs the process-wide logger; a second installation fails.
std::expected<void, InstallError> install(std::unique_ptr<Sink> sink, bool colours);

// Formats and writes one event if a logger is installed; a line that cannot be written is
// reported on standard error and dropped.
void emit(Level level, std::string_view target, std::string_view message);

// An argument made only when its line is written: for texts that are costly to build and belong
// to levels that are not shown, where an eager argument would be built and thrown away.
template <class Make>
struct Lazy {
    Make make;
};
template <class Make>
Lazy<Make> lazy(Make make) {
    return Lazy<Make>{std::move(make)};
}

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace logging

template <class Make>
struct fmt::formatter<logging::Lazy<Make>> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const logging::Lazy<Make>& value, FormatContext& context) const {
        return fmt::formatter<std::string_view>::format(value.make(), context);
    }
};
