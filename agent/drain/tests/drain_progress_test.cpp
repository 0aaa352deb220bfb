/*
 * Checks the timing and the wording of a drain without a cluster or a real clock. The timing tests
 * pass fixed time points to next_attempt and next_poll; the others feed a DrainLedger holds and
 * departures, then compare its messages word for word, so a change of wording has to be made here
 * too.
 */
#include "drain_progress.hpp"

#include <gtest/gtest.h>

namespace drain::detail {
namespace {

using namespace std::chrono_literals;

// The clock's epoch serves as an arbitrary zero, so every expected time is a plain offset and
// nothing sleeps.
const TimePoint start{};

// The cause is the text that the ledger quotes after "held by budget".
EvictionAnswer budget(std::string cause, std::optional<std::chrono::seconds> retry_after = std::nullopt) {
    return {EvictionVerdict::HeldByBudget, std::move(cause), retry_after};
}

TEST(DrainProgress, a_held_pod_is_asked_again_after_the_retry_or_the_servers_wait_but_never_past_the_deadline) {
    struct Row {
        const char* name;
        TimePoint now;
        EvictionAnswer answer;
        TimePoint expected;
    };
    const TimePoint deadline = start + 60s;
    // The last two rows show the cut: 57 s + 5 s would be 62 s and 30 s + 120 s would be 150 s,
    // and both become the deadline at 60 s.
    const Row rows[] = {
        {"budget: the fixed retry", start, budget("b"), start + 5s},
        {"the server's Retry-After wins", start, budget("b", 10s), start + 10s},
        {"flow control with its wait", start + 3s, {EvictionVerdict::Throttled, "t", 1s}, start + 4s},
        {"close to the deadline: the deadline", start + 57s, budget("b"), deadline},
        {"a long Retry-After stops at the deadline", start + 30s, budget("b", 120s), deadline},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(next_attempt(row.now, row.answer, 5s, deadline), row.expected);
    }
    EXPECT_EQ(next_poll(start, 1s, deadline), start + 1s);
    // 59.5 s + 1 s would be 60.5 s, so the poll is moved up to 60 s.
    EXPECT_EQ(next_poll(start + 59500ms, 1s, deadline), deadline);
}

TEST(DrainProgress, timeout_names_the_pods_left_and_the_budget_that_answered_last_for_them) {
    DrainLedger ledger({"prod/web-1", "prod/web-2", "prod/web-3"});
    ledger.held("prod/web-1", budget("The disruption budget web-pdb needs 2 healthy pods and has 3 currently"));
    ledger.held("prod/web-3", budget("The disruption budget old-pdb needs 1 healthy pods and has 1 currently"));
    // Once gone, web-3 takes its hold with it: old-pdb must not appear in the message, though that
    // budget did answer.
    ledger.gone("prod/web-3");
    ledger.held("prod/web-2", budget("The disruption budget web-pdb needs 2 healthy pods and has 2 currently"));
    // The expected text has web-2's "has 2 currently" and not the older "has 3 currently" that
    // web-1 was given first.
    ledger.held("prod/web-1", {EvictionVerdict::Throttled, "Too many requests", std::nullopt});

    EXPECT_FALSE(ledger.done());
    EXPECT_EQ(ledger.pods_left(), (std::vector<std::string>{"prod/web-1", "prod/web-2"}));
    EXPECT_EQ(ledger.timeout_message(15min),
              "drain timed out after 15m: 2 pods left (prod/web-1, prod/web-2), held by budget: The disruption "
              "budget web-pdb needs 2 healthy pods and has 2 currently");
}

TEST(DrainProgress, timeout_names_every_kind_of_hold_and_none_for_pods_merely_slow_to_go) {
    DrainLedger slow({"prod/slow"});
    // No hold was recorded, so the message ends after the pod list.
    EXPECT_EQ(slow.timeout_message(30s), "drain timed out after 30s: 1 pod left (prod/slow)");

    DrainLedger held({"prod/db-0", "prod/web-1", "gone/x"});
    // This kind of hold and the terminating namespace are told by a fixed phrase and the pod's
    // key; only the single budget's own text is quoted.
    held.held("prod/db-0", {EvictionVerdict::HeldByBudgets, "This pod has more than one PodDisruptionBudget", {}});
    held.held("prod/web-1", budget("The disruption budget web-pdb needs 1 healthy pods and has 1 currently"));
    held.held("gone/x", {EvictionVerdict::NamespaceTerminating, "terminating", {}});
    EXPECT_EQ(held.timeout_message(90s),
              "drain timed out after 1m30s: 3 pods left (prod/db-0, prod/web-1, gone/x), held by budget: The "
              "disruption budget web-pdb needs 1 healthy pods and has 1 currently; matched by more than one "
              "PodDisruptionBudget, which eviction does not support: prod/db-0; in a namespace being deleted: gone/x");
}

TEST(DrainProgress, a_refusal_is_told_with_the_pods_left) {
    DrainLedger ledger({"prod/a", "prod/b"});
    ledger.gone("prod/a");
    EXPECT_EQ(ledger.failure_message("cannot evict pod prod/b: forbidden (HTTP 403)"),
              "cannot evict pod prod/b: forbidden (HTTP 403); 1 pod left (prod/b)");
    ledger.gone("prod/b");
    EXPECT_TRUE(ledger.done());
    // With no pods left the reason comes back unchanged, without an empty list behind it.
    EXPECT_EQ(ledger.failure_message("x"), "x");
}

}  // namespace
}  // namespace drain::detail
