/*
 * Turns one event into the finished line that the sink receives. format_line passes the pieces in
 * their printed order to a LineWriter, which wraps the styled ones in escape codes or appends them
 * bare, so both modes share one layout. now() takes the wall-clock reading that timestamp_text
 * later prints in UTC; a missing reading becomes a placeholder and the line is still written.
 * Nothing here keeps state between calls.
 */
#include <ctime>

#include "logging/logger.hpp"

namespace logging {
namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        // The leading blank pads the word to five characters, so what follows lines up with TRACE,
        // DEBUG and ERROR lines.
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "ERROR";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "\x1b[31m";
}

class LineWriter {
public:
    explicit LineWriter(bool colours) : colours_(colours) { line_.reserve(160); }

    // Each styled piece ends with its own reset, so a plain() text after it is not coloured by it.
    void styled(std::string_view style, std::string_view text) {
        if (colours_) {
            line_ += style;
            line_ += text;
            line_ += reset;
        } else {
            line_ += text;
        }
    }
    void plain(std::string_view text) { line_ += text; }

    void field(const Field& field) {
        styled(italic, field.name);
        styled(dim, "=");
        plain(field.value);
    }

    // Moves the text out, so this is the last call on a writer.
    std::string take() { return std::move(line_); }

private:
    bool colours_;
    std::string line_;
};

std::string timestamp_text(const Timestamp& time) {
    if (!time) return "<unknown time>";
    auto micros = time->time_since_epoch().count();
    auto seconds = static_cast<std::time_t>(micros / 1'000'000);
    auto fraction = micros % 1'000'000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1
    // microsecond gives second 0 and fraction -1, corrected to second -1 and fraction 999999,
    // printed as 1969-12-31T23:59:59.999999Z.
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    std::tm parts{};
    if (gmtime_r(&seconds, &parts) == nullptr) return "<unknown time>";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900,
                       parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                       fraction);
}

// Recurses into the parent before writing its own span, so the outermost comes first: inner{k=v}
// opened in outer gives outer:inner{k=v}:
void write_spans(LineWriter& out, const Span* span) {
    if (span == nullptr) return;
    write_spans(out, span->parent.get());
    out.styled(bold, span->name);
    if (!span->fields.empty()) {
        out.styled(bold, "{");
        bool first = true;
        for (const auto& field : span->fields) {
            if (!first) out.plain(" ");
            first = false;
            out.field(field);
        }
        out.styled(bold, "}");
    }
    out.styled(dim, ":");
}

}  // namespace

Timestamp now() {
    timespec reading{};
    if (clock_gettime(CLOCK_REALTIME, &reading) != 0) return std::nullopt;
    using std::chrono::microseconds;
    return std::chrono::sys_time<microseconds>(
        microseconds(static_cast<std::int64_t>(reading.tv_sec) * 1'000'000 + reading.tv_nsec / 1000));
}

std::string format_line(const Timestamp& time, Level level, const Span* span,
                        std::string_view target, std::string_view message, bool colours) {
    LineWriter out(colours);
    out.styled(dim, timestamp_text(time));
    out.plain(" ");
    out.styled(level_colour(level), level_text(level));
    out.plain(" ");
    if (span != nullptr) {
        write_spans(out, span);
        out.plain(" ");
    }
    out.styled(dim, target);
    out.styled(dim, ":");
    out.plain(" ");
    out.plain(message);
    out.plain("\n");
    return out.take();
}

}  // namespace logging
