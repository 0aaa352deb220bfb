/*
 * Checks how the HTTP answer to an eviction becomes a decision and a waiting time. Bodies, most of
 * them built by status_body, go through judge_eviction, which yields a verdict, a cause for people
 * to read and, when the server named a usable one, a wait. That wait is then followed through
 * next_attempt and transient_pause, so a change to how it is read or limited shows in both
 * schedules. No server runs here: the answers are plain strings and times count from a fixed
 * point.
 */
#include "eviction_answer.hpp"

#include <gtest/gtest.h>

#include "drain_progress.hpp"
#include "transient_retry.hpp"

namespace drain::detail {
namespace {

// Pastes its arguments into the JSON without escaping, so a quote inside message must already
// arrive as \" and details must be a complete JSON object. An empty reason or details leaves its
// key out altogether instead of writing an empty value.
std::string status_body(unsigned code, std::string_view reason, std::string_view message, std::string_view details = {}) {
    std::string body = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":")" +
                       std::string(message) + R"(")";
    if (!reason.empty()) body += R"(,"reason":")" + std::string(reason) + R"(")";
    if (!details.empty()) body += R"(,"details":)" + std::string(details);
    return body + R"(,"code":)" + std::to_string(code) + "}";
}

constexpr std::string_view budget_message = "Cannot evict pod as it would violate the pod's disruption budget.";

TEST(EvictionAnswer, each_server_answer_has_its_verdict) {
    struct Row {
        const char* name;
        unsigned status;
        std::string body;
        EvictionVerdict verdict;
        std::string cause;
        std::optional<std::chrono::seconds> retry_after;
    };
    // The status code alone does not decide. A 429 is HeldByBudget with a DisruptionBudget cause
    // in its details but Throttled as plain text; 500 and 403 also split by what the Status says.
    // Causes of Refused and Unanswered rows end in the code, as in "etcd is down (HTTP 500)", and
    // an empty body leaves just "HTTP 400".
    const Row rows[] = {
        {"evicted", 201, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success","code":201})",
         EvictionVerdict::Evicted, "", std::nullopt},
        {"gone", 404, status_body(404, "NotFound", R"(pods \"web-1\" not found)"), EvictionVerdict::Gone,
         R"(pods "web-1" not found)", std::nullopt},
        {"budget at zero", 429,
         status_body(429, "TooManyRequests", budget_message,
                     R"({"causes":[{"reason":"DisruptionBudget","message":"The disruption budget web-pdb needs 2 healthy pods and has 2 currently"}]})"),
         EvictionVerdict::HeldByBudget, "The disruption budget web-pdb needs 2 healthy pods and has 2 currently",
         std::nullopt},
        {"budget still being processed names its wait", 429,
         status_body(429, "TooManyRequests", budget_message,
                     R"({"causes":[{"reason":"DisruptionBudget","message":"The disruption budget web-pdb is still being processed by the server."}],"retryAfterSeconds":10})"),
         EvictionVerdict::HeldByBudget, "The disruption budget web-pdb is still being processed by the server.",
         std::chrono::seconds(10)},
        {"flow control", 429, "Too many requests, please try again later.\n", EvictionVerdict::Throttled,
         "Too many requests, please try again later.", std::nullopt},
        {"two budgets", 500,
         R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"This pod has more than one PodDisruptionBudget, which the eviction subresource does not support.","code":500})",
         EvictionVerdict::HeldByBudgets,
         "This pod has more than one PodDisruptionBudget, which the eviction subresource does not support.",
         std::nullopt},
        {"namespace terminating", 403,
         status_body(403, "Forbidden", "unable to create new content in namespace prod because it is being terminated",
                     R"({"causes":[{"reason":"NamespaceTerminating","message":"namespace prod is being terminated","field":"metadata.namespace"}]})"),
         EvictionVerdict::NamespaceTerminating,
         "unable to create new content in namespace prod because it is being terminated", std::nullopt},
        {"budget negative is refused", 403,
         status_body(403, "Forbidden",
                     R"(poddisruptionbudget.policy \"web-pdb\" is forbidden: pdb disruptions allowed is negative)"),
         EvictionVerdict::Refused,
         R"(poddisruptionbudget.policy "web-pdb" is forbidden: pdb disruptions allowed is negative (HTTP 403))",
         std::nullopt},
        {"another 500 is tried again", 500, status_body(500, "InternalError", "etcd is down"),
         EvictionVerdict::Unanswered, "etcd is down (HTTP 500)", std::nullopt},
        {"a proxy's page is tried again", 502, "<html>Bad Gateway</html>", EvictionVerdict::Unanswered,
         "<html>Bad Gateway</html> (HTTP 502)", std::nullopt},
        {"an unavailable server is tried again", 503, status_body(503, "ServiceUnavailable", "try later"),
         EvictionVerdict::Unanswered, "try later (HTTP 503)", std::nullopt},
        {"an unreadable 4xx is refused", 400, "", EvictionVerdict::Refused, "HTTP 400", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = judge_eviction(cluster::HttpResponse{row.status, row.body});
        EXPECT_EQ(answer.verdict, row.verdict);
        EXPECT_EQ(answer.cause, row.cause);
        EXPECT_EQ(answer.retry_after, row.retry_after);
    }
}

// A wait that would overflow milliseconds (undefined behaviour) or outlast any drain is taken as
// an hour, before anything adds it to a clock or scales it.
TEST(EvictionAnswer, a_servers_wait_is_clamped_before_it_becomes_milliseconds) {
    using namespace std::chrono_literals;
    struct Row {
        const char* name;
        // Kept as text because 18446744073709551615 does not fit a signed 64-bit count; it is
        // pasted into the JSON as a bare number.
        const char* seconds;
        std::optional<std::chrono::seconds> hint;
    };
    const Row rows[] = {
        {"a short wait as it is", "10", 10s},
        {"an hour as it is", "3600", 1h},
        {"past an hour", "3601", 1h},
        {"past what milliseconds hold", "9223372036854775", 1h},
        {"the largest signed number", "9223372036854775807", 1h},
        {"past any signed number", "18446744073709551615", std::nullopt},
        {"zero", "0", std::nullopt},
        {"negative", "-5", std::nullopt},
    };
    // A made-up time instead of a clock reading, so the sums below compare exactly.
    const auto start = TimePoint() + 1h;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string body = status_body(429, "TooManyRequests", "busy",
                                             std::string(R"({"retryAfterSeconds":)") + row.seconds + "}");
        EXPECT_EQ(retry_hint(read_status(body)), row.hint);
        const auto answer = judge_eviction(cluster::HttpResponse{429, body});
        EXPECT_EQ(answer.retry_after, row.hint);
        // Without a hint the 5s passed in applies: "10" gives start + 10s, "3601" gives start + 1h
        // and "0" gives start + 5s. The end at start + 24h lies beyond all of these, so it cannot
        // shorten them.
        EXPECT_EQ(next_attempt(start, answer, 5s, start + 24h), start + row.hint.value_or(5s));
        // Under a 503 the same hint is held to 30s: 10s stays 10s, 1h becomes 30s, and with no
        // hint the first pause is 1s.
        EXPECT_EQ(transient_pause(1, SendResult(cluster::HttpResponse{503, body})), row.hint ? std::min<std::chrono::milliseconds>(*row.hint, 30s) : 1s);
    }
}

TEST(EvictionAnswer, no_answer_at_all_is_retried) {
    auto answer = judge_eviction(std::unexpected(cluster::ClusterError::service("operation timed out")));
    EXPECT_EQ(answer.verdict, EvictionVerdict::Unanswered);
    EXPECT_TRUE(retried(answer.verdict));
    // Searches for the transport error's text instead of comparing the whole cause, so words may
    // be added around it.
    EXPECT_NE(answer.cause.find("operation timed out"), std::string::npos);
}

}  // namespace
}  // namespace drain::detail
