/*
 * Checks the timing rules of ReconcileSchedule with made-up time points, so no test sleeps or
 * reads a clock. A request goes in through `schedule` with a due time, `take_due` moves it to the
 * waiting ones once that time has come, `start_next` hands it out as running, and `finish` frees
 * the object for its next run. Calls have to follow that order. The tests expect at most one
 * scheduled entry and one run at a time for the same object.
 */
#include "reconcile_schedule.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "fixtures.hpp"

namespace controller_loop {
namespace {

using namespace testing;

// Fixed and well after the epoch: expected due times are exact sums, and adding the largest
// duration to it overflows in the last test.
const TimePoint start = TimePoint(std::chrono::hours(1000));

// The version does not take part in telling objects apart, so passing std::nullopt looks an object
// up by name and namespace alone.
NodeOSRef ref(const std::string& name, std::optional<std::string> resource_version = "1") {
    return NodeOSRef{name, "default", std::move(resource_version), std::nullopt};
}

// Takes everything runnable at `now`, with the first full list done.
std::vector<ReconcileRequest> run_due(ReconcileSchedule& schedule, TimePoint now) {
    // Has to come first, since `start_next` hands out only what was taken as due. What this helper
    // returns stays running until the test calls `finish`.
    schedule.take_due(now);
    std::vector<ReconcileRequest> started;
    while (auto request = schedule.start_next(true)) started.push_back(*request);
    return started;
}

TEST(ReconcileSchedule, the_earliest_request_wins_and_takes_its_reason) {
    struct Row {
        const char* name;
        nanoseconds first;
        nanoseconds second;
        TimePoint expected_due;
        TriggerReason expected_reason;
    };
    // Each row schedules the same object twice, first as a retry and then as an update. With 300 s
    // and then 10 s the entry moves to start + 10 s and becomes an update; with 0 s and then 3 s
    // the first entry stays, with its retry reason.
    const Row rows[] = {
        {"earlier request moves the entry", 300s, 10s, start + 10s, TriggerReason::ObjectUpdated},
        {"same time takes the newer reason", 10s, 10s, start + 10s, TriggerReason::ObjectUpdated},
        {"later request is dropped", 0s, 3s, start, TriggerReason::ReconcilerRequestedRetry},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReconcileSchedule schedule;
        schedule.schedule(ref("web"), TriggerReason::ReconcilerRequestedRetry, start + row.first);
        schedule.schedule(ref("web"), TriggerReason::ObjectUpdated, start + row.second);
        EXPECT_EQ(schedule.scheduled_count(), 1u);
        EXPECT_EQ(schedule.next_due(), row.expected_due);
        auto started = run_due(schedule, row.expected_due);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].reason, row.expected_reason);
        EXPECT_TRUE(run_due(schedule, start + 1000s).empty()) << "the replaced entry is gone";
    }
}

TEST(ReconcileSchedule, nothing_runs_before_the_first_full_list_and_everything_due_runs_after_it) {
    ReconcileSchedule schedule;
    schedule.schedule(ref("a"), TriggerReason::ObjectUpdated, start);
    schedule.schedule(ref("b"), TriggerReason::ObjectUpdated, start + 1s);
    schedule.schedule(ref("c"), TriggerReason::ObjectUpdated, start + 60s);
    // At 2 s, a (due at 0 s) and b (due at 1 s) become waiting, while c (due at 60 s) stays
    // scheduled.
    schedule.take_due(start + 2s);
    // The argument says whether the first full list is done. A refused start must leave the
    // request waiting, which the next check shows.
    EXPECT_FALSE(schedule.start_next(false));
    EXPECT_TRUE(schedule.pending(ref("a")));
    // A request for a waiting object is dropped: the waiting run will read the newest copy.
    schedule.schedule(ref("a"), TriggerReason::ObjectUpdated, start + 2s);
    // The one entry left is c; a second entry for a would make it 2.
    EXPECT_EQ(schedule.scheduled_count(), 1u);

    auto first = schedule.start_next(true);
    auto second = schedule.start_next(true);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->ref.name, "a");
    EXPECT_EQ(second->ref.name, "b");
    EXPECT_FALSE(schedule.start_next(true)) << "c is not due yet";
}

TEST(ReconcileSchedule, change_during_run_runs_again_right_after_it_and_never_in_parallel) {
    ReconcileSchedule schedule;
    schedule.schedule(ref("web"), TriggerReason::ObjectUpdated, start);
    ASSERT_EQ(run_due(schedule, start).size(), 1u);
    EXPECT_TRUE(schedule.running(ref("web")));

    // Version 2 arrives while version 1 runs, so the request becomes due but has to wait for
    // `finish`.
    schedule.schedule(ref("web", "2"), TriggerReason::ObjectUpdated, start + 1s);
    EXPECT_TRUE(run_due(schedule, start + 1s).empty()) << "a second run while the first is running";
    EXPECT_TRUE(schedule.pending(ref("web")));
    // Looked up by name, the running one keeps the version it was started with.
    EXPECT_EQ(schedule.running_ref(ref("web", std::nullopt)).resource_version, "1");

    // The running one finishes and asks for a requeue: the waiting change makes it redundant.
    schedule.schedule(ref("web"), TriggerReason::ReconcilerRequestedRetry, start + 5s);
    // The retry for 5 s was scheduled before this call, so it met the waiting change and was
    // dropped; that is why nothing is scheduled below.
    schedule.finish(ref("web"));
    EXPECT_EQ(schedule.scheduled_count(), 0u);
    // The waiting change starts at 2 s, with its own reason and version and not those of the retry
    // at 5 s.
    auto again = run_due(schedule, start + 2s);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].reason, TriggerReason::ObjectUpdated);
    EXPECT_EQ(again[0].ref.resource_version, "2");
    EXPECT_EQ(schedule.running_ref(ref("web", std::nullopt)).resource_version, "2");
}

TEST(ReconcileSchedule, a_later_requeue_is_replaced_by_a_change_and_a_change_drops_a_later_requeue) {
    ReconcileSchedule schedule;
    // A requeue after 300 s, then a change 10 s later: the object runs at the change.
    schedule.schedule(ref("web"), TriggerReason::ReconcilerRequestedRetry, start + 300s);
    schedule.schedule(ref("web"), TriggerReason::ObjectUpdated, start + 10s);
    // One second early nothing runs, and exactly at the due time it does: the bound is inclusive.
    EXPECT_TRUE(run_due(schedule, start + 9s).empty());
    ASSERT_EQ(run_due(schedule, start + 10s).size(), 1u);
    // Without this the check at 400 s would prove nothing, since a running object is held back
    // anyway.
    schedule.finish(ref("web"));
    EXPECT_TRUE(run_due(schedule, start + 400s).empty()) << "the 300 s requeue was replaced";

    // A change due now and a requeue due later: the requeue is dropped.
    schedule.schedule(ref("api"), TriggerReason::ObjectUpdated, start + 400s);
    schedule.schedule(ref("api"), TriggerReason::ReconcilerRequestedRetry, start + 403s);
    ASSERT_EQ(run_due(schedule, start + 400s).size(), 1u);
    // Frees the object, so a retry kept for 403 s would show up in the run at 500 s.
    schedule.finish(ref("api"));
    EXPECT_TRUE(run_due(schedule, start + 500s).empty());
}

TEST(ReconcileSchedule, runs_of_different_objects_are_not_held_back_by_a_running_one) {
    ReconcileSchedule schedule;
    schedule.schedule(ref("a"), TriggerReason::ObjectUpdated, start);
    ASSERT_EQ(run_due(schedule, start).size(), 1u);
    schedule.schedule(ref("a"), TriggerReason::ObjectUpdated, start + 1s);
    schedule.schedule(ref("b"), TriggerReason::ObjectUpdated, start + 1s);
    // Same name but no namespace, which makes it another object than a in `default`, so the
    // running one does not block it.
    schedule.schedule(NodeOSRef{"a", std::nullopt, std::nullopt, std::nullopt}, TriggerReason::ObjectUpdated,
                      start + 1s);
    auto started = run_due(schedule, start + 1s);
    ASSERT_EQ(started.size(), 2u) << "b and the cluster-scoped a; the namespaced a waits";
    // Both are due at the same time and come out in the order they were scheduled.
    EXPECT_EQ(started[0].ref.name, "b");
    EXPECT_FALSE(started[1].ref.namespace_name.has_value());
}

TEST(ReconcileSchedule, requeue_due_is_far_in_the_future_when_the_sum_cannot_be_represented) {
    const TimePoint now = start;
    // A sum that fits is counted from the first argument, and the third plays no part: now + 3 s.
    EXPECT_EQ(requeue_due(now, 3s, now + 1s), now + 3s);
    const nanoseconds huge(std::numeric_limits<nanoseconds::rep>::max());
    // The fallback is counted from the third argument: 946080000 s is 10950 days, or 30 years of
    // 365 days.
    EXPECT_EQ(requeue_due(now, huge, now + 1s), now + 1s + std::chrono::seconds(946080000));
}

}  // namespace
}  // namespace controller_loop
