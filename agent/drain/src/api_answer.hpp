// What an error answer of the API server says: the Status object's message, reason, causes and
// retry hint, and one short text for a failed answer or a request that got none, for log lines
// and failure messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/client.hpp"

namespace drain::detail {

using SendResult = std::expected<cluster::HttpResponse, cluster::ClusterError>;

struct StatusCause {
    std::string reason;  // a cause's type travels as "reason" on the wire
    std::string message;
};

struct StatusAnswer {
    std::string message;  // the Status message, else the body's own text (flow control answers plain text)
    std::string reason;
    std::vector<StatusCause> causes;
    std::optional<std::int64_t> retry_after_seconds;
};

StatusAnswer read_status(std::string_view body);
// No wait a server asks for is taken as longer: a drain's deadline is shorter anyway.
inline constexpr std::chrono::seconds longest_retry_hint{std::chrono::hours(1)};

// The wait the server asked for (`details.retryAfterSeconds`), when it named a positive one, at
// most `longest_retry_hint`.
std::optional<std::chrono::seconds> retry_hint(const StatusAnswer& status);

// `pods "web-1" not found (HTTP 404)`; `HTTP 502` when the body says nothing readable.
std::string failure_text(const cluster::HttpResponse& answer);
std::string failure_text(const cluster::ClusterError& failure);
std::string failure_text(const SendResult& result);

}  // namespace drain::detail
