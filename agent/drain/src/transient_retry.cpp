/*
 * Repeats a request while its failures look passing: is_transient sorts the results,
 * transient_pause sets the wait, and the loop stops at a final answer or when the next try would
 * start too late.
 */
#include "transient_retry.hpp"

#include <algorithm>

#include "api_answer.hpp"
#include "log_target.hpp"
#include "logging/logger.hpp"
#include "pause.hpp"

namespace drain::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds first_pause{1000};
constexpr std::chrono::milliseconds longest_pause{8000};
constexpr std::chrono::seconds longest_server_hint{30};

}  // namespace

bool is_transient(const SendResult& result) {
    // No HTTP answer at all counts as passing.
    if (!result) return true;
    const unsigned status = result->status;
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::chrono::milliseconds transient_pause(int tries, const SendResult& result) {
    if (result && (result->status == 429 || result->status == 503)) {
        if (const auto hint = retry_hint(read_status(result->body))) {
            // A hint replaces the doubling, so one of 45 s becomes 30 s.
            return std::min<std::chrono::milliseconds>(*hint, longest_server_hint);
        }
    }
    // Tries 1, 2, 3, 4 wait 1, 2, 4, 8 s; the clamp also bounds the shift for later tries.
    const int doublings = std::clamp(tries - 1, 0, 3);
    return std::min(first_pause * (1 << doublings), longest_pause);
}

boost::asio::awaitable<SendResult> send_through_passing_failures(const cluster::ClusterClient& client,
                                                                 cluster::HttpRequest request,
                                                                 Clock::time_point deadline) {
    for (int tries = 1;; ++tries) {
        // The send consumes its argument, and the original is needed for the log line and the next
        // try.
        cluster::HttpRequest copy = request;
        SendResult result = co_await client.send(std::move(copy));
        if (!is_transient(result)) co_return result;
        const auto resume_at = Clock::now() + transient_pause(tries, result);
        // Returns early rather than sleep up to the deadline with no try left.
        if (resume_at >= deadline) co_return result;
        logging::warn(log_target, "{} {}: {}; trying again", request.method, request.target, failure_text(result));
        co_await pause_until(resume_at);
    }
}

}  // namespace drain::detail
