/*
 * Turns the result of one eviction request into a verdict, and says which verdicts are worth
 * another try. judge_eviction tests from the specific to the general: no response, success, the
 * statuses with a known meaning, passing failures, and refusal for what remains. The order
 * matters, because the first test that matches decides.
 */
#include "eviction_answer.hpp"

#include "api_answer.hpp"
#include "transient_retry.hpp"

namespace drain::detail {

namespace {

constexpr std::string_view budget_cause_reason = "DisruptionBudget";
constexpr std::string_view terminating_cause_reason = "NamespaceTerminating";
// Looked for inside the message text, so this verdict depends on the server's wording, unlike the
// two above, which match a cause's reason exactly.
constexpr std::string_view several_budgets_text = "more than one PodDisruptionBudget";

const StatusCause* cause_with_reason(const StatusAnswer& status, std::string_view reason) {
    for (const auto& cause : status.causes) {
        if (cause.reason == reason) return &cause;
    }
    return nullptr;
}

EvictionAnswer judge_too_many_requests(const StatusAnswer& status) {
    if (const auto* budget = cause_with_reason(status, budget_cause_reason)) {
        // A cause without text falls back to the message of the whole status, so the log still has
        // something to show.
        return {EvictionVerdict::HeldByBudget, budget->message.empty() ? status.message : budget->message,
                retry_hint(status)};
    }
    return {EvictionVerdict::Throttled, status.message, retry_hint(status)};
}

}  // namespace

EvictionAnswer judge_eviction(const std::expected<cluster::HttpResponse, cluster::ClusterError>& answer) {
    // Has to come first: everything below dereferences the answer.
    if (!answer) return {EvictionVerdict::Unanswered, failure_text(answer.error()), std::nullopt};
    const auto code = answer->status;
    if (code >= 200 && code < 300) return {EvictionVerdict::Evicted, {}, std::nullopt};
    const auto status = read_status(answer->body);
    if (code == 404) return {EvictionVerdict::Gone, status.message, std::nullopt};
    if (code == 429) return judge_too_many_requests(status);
    // Tested ahead of is_transient, so that this 500 keeps its own verdict and is not taken for a
    // passing server failure.
    if (code == 500 && status.message.find(several_budgets_text) != std::string::npos) {
        return {EvictionVerdict::HeldByBudgets, status.message, std::nullopt};
    }
    if (code == 403 && cause_with_reason(status, terminating_cause_reason) != nullptr) {
        return {EvictionVerdict::NamespaceTerminating, status.message, std::nullopt};
    }
    // The server or a proxy in front of it failed on its way: the same request may well pass later.
    if (is_transient(answer)) {
        return {EvictionVerdict::Unanswered, failure_text(*answer), retry_hint(status)};
    }
    return {EvictionVerdict::Refused, failure_text(*answer), std::nullopt};
}

bool retried(EvictionVerdict verdict) {
    // Without a default label, compilers that check enum switches can point out a verdict added
    // later but not sorted here.
    switch (verdict) {
        case EvictionVerdict::HeldByBudget:
        case EvictionVerdict::Throttled:
        case EvictionVerdict::HeldByBudgets:
        case EvictionVerdict::NamespaceTerminating:
        case EvictionVerdict::Unanswered: return true;
        case EvictionVerdict::Evicted:
        case EvictionVerdict::Gone:
        case EvictionVerdict::Refused: return false;
    }
    return false;
}

}  // namespace drain::detail
