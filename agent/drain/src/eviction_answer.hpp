// What the answer to one eviction means for the drain, as the server's eviction subresource
// decides (see the notes on its answers): the pod is on its way out, already gone, held for now
// (by its budget, by flow control, by a namespace being deleted, by two budgets at once, or by a
// request that got no answer), or refused for a reason that retrying cannot mend.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "cluster/client.hpp"

namespace drain::detail {

enum class EvictionVerdict {
    Evicted,               // deleted, or given a deletionTimestamp: wait until it is gone
    Gone,                  // no such pod
    HeldByBudget,          // 429 from its PodDisruptionBudget
    Throttled,             // 429 without a budget's cause (flow control)
    HeldByBudgets,         // 500: more than one PodDisruptionBudget matches it; only people can mend that
    NamespaceTerminating,  // 403: its namespace is being deleted, which deletes the pod
    Unanswered,            // no answer (connection, TLS, time-out), or a 5xx other than the budgets' 500
    Refused,               // anything else
};

struct EvictionAnswer {
    EvictionVerdict verdict = EvictionVerdict::Refused;
    std::string cause;  // the budget's cause message, else what the server or the connection said
    std::optional<std::chrono::seconds> retry_after;  // the server's own wait, when it named one
};

EvictionAnswer judge_eviction(const std::expected<cluster::HttpResponse, cluster::ClusterError>& answer);

// True for the verdicts that are retried until the drain's deadline.
bool retried(EvictionVerdict verdict);

}  // namespace drain::detail
