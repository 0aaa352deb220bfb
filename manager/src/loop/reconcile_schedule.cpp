/*
 * Moves each request from a timeline, once due, to the pending set and then to the running set.
 * The timeline orders requests by time, and a second map finds an object's place in it, so both
 * must change together. The caller schedules, takes what is due, starts requests until none is
 * returned, and calls finish after each run to let a waiting request through.
 */
#include "reconcile_schedule.hpp"

#include <cassert>
#include <utility>

namespace controller_loop {

std::string_view text(TriggerReason reason) {
    switch (reason) {
        case TriggerReason::ObjectUpdated: return "object updated";
        case TriggerReason::ReconcilerRequestedRetry: return "reconciler requested retry";
        case TriggerReason::ErrorPolicyRequestedRetry: return "error policy requested retry";
    }
    return "";
}

TimePoint requeue_due(TimePoint finished, nanoseconds delay, TimePoint now) {
    using Duration = TimePoint::duration;
    constexpr std::chrono::seconds far_future(946'080'000);  // 30 years of 365 days
    const auto delay_ticks = std::chrono::duration_cast<Duration>(delay).count();
    Duration::rep due_ticks = 0;
    // Signed overflow is undefined, so the sum is checked as it is made. A run finished at 100 s
    // with a delay of 3 s is due at 103 s.
    if (__builtin_add_overflow(finished.time_since_epoch().count(), delay_ticks, &due_ticks)) {
        return now + std::chrono::duration_cast<Duration>(far_future);
    }
    return TimePoint(Duration(due_ticks));
}

void ReconcileSchedule::schedule(NodeOSRef ref, TriggerReason reason, TimePoint due) {
    if (pending_.contains(ref)) return;
    auto found = entries_.find(ref);
    if (found == entries_.end()) {
        auto position = timeline_.emplace(due, ref);
        entries_.emplace(std::move(ref), Entry{position, reason});
        return;
    }
    Entry& entry = found->second;
    // With an entry due at 10, a request for 12 is dropped and one for 5 moves it. At an equal
    // time the newer request replaces the reference and reason.
    if (entry.position->first < due) return;
    // The entry moves to the earlier time and takes the newer request's reference and reason.
    auto node = timeline_.extract(entry.position);
    node.key() = due;
    node.mapped() = std::move(ref);
    entry.position = timeline_.insert(std::move(node));
    entry.reason = reason;
}

// An entry due exactly at `now` is taken too. Going from the earliest onwards gives the runnable
// queue its order.
void ReconcileSchedule::take_due(TimePoint now) {
    while (!timeline_.empty() && timeline_.begin()->first <= now) {
        auto node = timeline_.extract(timeline_.begin());
        auto entry = entries_.find(node.mapped());
        const TriggerReason reason = entry->second.reason;
        entries_.erase(entry);
        add_pending(std::move(node.mapped()), reason);
    }
}

// A blocked request enters the pending set but not the queue; finish queues it later.
void ReconcileSchedule::add_pending(NodeOSRef ref, TriggerReason reason) {
    const bool blocked = running_.contains(ref);
    auto [position, added] = pending_.emplace(ref, reason);
    if (added && !blocked) runnable_.push_back(std::move(ref));
}

std::optional<ReconcileRequest> ReconcileSchedule::start_next(bool ready) {
    if (!ready || runnable_.empty()) return std::nullopt;
    NodeOSRef ref = std::move(runnable_.front());
    runnable_.pop_front();
    // Each queued reference has a pending entry, so the lookup is not checked. It must come before
    // `ref` is moved from.
    auto found = pending_.find(ref);
    ReconcileRequest request{std::move(ref), found->second};
    pending_.erase(found);
    running_.insert(request.ref);
    return request;
}

// An object that is not running is ignored, so a repeated call cannot queue its request twice. A
// waiting request joins the back of the queue.
void ReconcileSchedule::finish(const NodeOSRef& ref) {
    if (running_.erase(ref) == 0) return;
    auto waiting = pending_.find(ref);
    if (waiting != pending_.end()) runnable_.push_back(waiting->first);
}

std::optional<TimePoint> ReconcileSchedule::next_due() const {
    if (timeline_.empty()) return std::nullopt;
    return timeline_.begin()->first;
}

bool ReconcileSchedule::running(const NodeOSRef& ref) const { return running_.contains(ref); }

// The result points into the running set and is valid only until finish is called for that object.
const NodeOSRef& ReconcileSchedule::running_ref(const NodeOSRef& key) const {
    auto found = running_.find(key);
    assert(found != running_.end());
    return *found;
}

bool ReconcileSchedule::pending(const NodeOSRef& ref) const { return pending_.contains(ref); }

}  // namespace controller_loop
