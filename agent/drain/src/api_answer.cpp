/*
 * Reduces an API server's answer to a StatusAnswer, and that to a retry wait or a short text.
 * read_status() takes the fields from a JSON Status object and otherwise uses the trimmed body as
 * the message. failure_text() for a response builds on it, while a request that got no response is
 * described by its ClusterError.
 */
#include "api_answer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json_view.hpp"

namespace drain::detail {

namespace {

// Enough of a proxy's or flow control's plain answer to recognise it, not a whole HTML page.
constexpr std::size_t plain_text_limit = 200;

// A blank body gives an empty string, which failure_text() then shows as the bare HTTP status. A
// 500-byte body comes back as its first 200 bytes and "...".
std::string trimmed_plain_text(std::string_view body) {
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = body.find_last_not_of(" \t\r\n");
    auto text = body.substr(first, last - first + 1);
    if (text.size() > plain_text_limit) return std::string(text.substr(0, plain_text_limit)) + "...";
    return std::string(text);
}

std::vector<StatusCause> read_causes(const boost::json::value& status) {
    std::vector<StatusCause> causes;
    const auto* listed = value_at(status, {"details", "causes"});
    // Causes are optional: a missing or oddly typed list counts as none.
    if (listed == nullptr || !listed->is_array()) return causes;
    for (const auto& cause : listed->get_array()) {
        causes.push_back(StatusCause{text_at(cause, {"reason"}), text_at(cause, {"message"})});
    }
    return causes;
}

}  // namespace

StatusAnswer read_status(std::string_view body) {
    auto parsed = parse_json(body);
    // JSON of another kind takes this path too, leaving reason, causes and retry hint empty.
    if (!parsed || text_at(*parsed, {"kind"}) != "Status") {
        StatusAnswer plain;
        plain.message = trimmed_plain_text(body);
        return plain;
    }
    return StatusAnswer{
        .message = text_at(*parsed, {"message"}),
        .reason = text_at(*parsed, {"reason"}),
        .causes = read_causes(*parsed),
        .retry_after_seconds = integer_at(*parsed, {"details", "retryAfterSeconds"}),
    };
}

// 30 gives 30 seconds, 7200 gives 3600, and 0 or -5 gives nothing.
std::optional<std::chrono::seconds> retry_hint(const StatusAnswer& status) {
    if (!status.retry_after_seconds || *status.retry_after_seconds <= 0) return std::nullopt;
    // Clamped while still in seconds: a server's 2^62 would overflow any finer unit it meets.
    return std::min(std::chrono::seconds(*status.retry_after_seconds), longest_retry_hint);
}

std::string failure_text(const cluster::HttpResponse& answer) {
    auto status = read_status(answer.body);
    if (status.message.empty()) return fmt::format("HTTP {}", answer.status);
    return fmt::format("{} (HTTP {})", status.message, answer.status);
}

std::string failure_text(const cluster::ClusterError& failure) { return failure.display(); }

std::string failure_text(const SendResult& result) {
    return result ? failure_text(*result) : failure_text(result.error());
}

}  // namespace drain::detail
