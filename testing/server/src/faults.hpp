// Fault injection for tests: rules that take over the next N requests matching a method and a
// path (exactly or by prefix, watch or not) and answer them with a chosen status and body, refuse
// them as the server's flow control does (plain-text 429), add headers to the real answer, delay
// them, redirect them, reset the connection part of the way through the answer, or, for watches,
// cut the stream in the middle of a chunk or end it with an ERROR event; plus a window during which
// new connections are refused.
#pragma once

#include "api_types.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testcluster {

enum class FaultAction { Respond, Throttle, AddHeaders, Delay, CutWatch, ErrorEvent, Redirect, Reset };

struct FaultRule {
    FaultAction action = FaultAction::Respond;
    std::string method;  // empty: any method
    std::string path;    // compared with the path without query
    bool prefix = true;
    std::optional<bool> watch;  // nullopt: watch and plain requests alike
    std::int64_t remaining = 1;  // -1: every matching request
    unsigned status = 500;
    std::optional<std::string> body;  // raw bytes; absent: a Status object built from the fields below
    std::string content_type = "application/json";
    std::string reason;
    std::string message;
    unsigned code = 0;  // Status code inside the body or the ERROR event; 0: same as `status`
    std::chrono::milliseconds delay{0};
    std::size_t after_events = 0;  // watch faults: events sent before the fault
    std::string location;          // Redirect
    bool close_notify = false;     // CutWatch: send a TLS close_notify before closing
    std::optional<std::size_t> after_bytes;  // Reset: bytes of the answer sent first; absent: half
    // Respond: details.retryAfterSeconds of the Status and a Retry-After header; Throttle: the
    // Retry-After header (1 unless given; JSON null leaves it out).
    std::optional<unsigned> retry_after_seconds;
    HeaderPairs headers;  // added to the answer of Respond, Throttle, Redirect and AddHeaders

    std::string status_body() const;  // the body to send for Respond
    // The whole answer of a rule that answers instead of the API (Respond, Throttle, Redirect).
    std::optional<ApiResponse> direct_answer() const;
};

class FaultRegistry {
public:
    // Accepts one rule object or an array of them. {"action":"refuse","duration_ms":N} is applied
    // at once instead of being stored.
    std::expected<void, std::string> add(const boost::json::value& document);
    void clear();
    std::optional<FaultRule> take(std::string_view method, std::string_view path, bool watch);
    bool refusing_connections() const;
    boost::json::value describe() const;

private:
    mutable std::mutex faults_mutex_;
    std::vector<FaultRule> rules_;
    std::chrono::steady_clock::time_point refuse_until_{};
};

}  // namespace testcluster
