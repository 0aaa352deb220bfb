/*
 * Computes the next wake-up times, clipped to the deadline, and keeps one entry per pod to tell
 * what is left of a drain. Answers come in through held and gone, which find the entry by name
 * through index_; the message methods then read the entries in their original order. An entry is
 * not removed when its pod goes, only flagged, so the positions stored in index_ stay valid.
 */
#include "drain_progress.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "duration_text.hpp"
#include "pod_selection.hpp"

namespace drain::detail {

TimePoint next_attempt(TimePoint now, const EvictionAnswer& answer, std::chrono::milliseconds retry,
                       TimePoint deadline) {
    // The server's wait wins even when it is shorter than `retry`. With a wait of 10s and 4s left
    // before the deadline, the result is the deadline.
    const std::chrono::milliseconds wait = answer.retry_after ? std::chrono::milliseconds(*answer.retry_after) : retry;
    return std::min(now + wait, deadline);
}

TimePoint next_poll(TimePoint now, std::chrono::milliseconds interval, TimePoint deadline) {
    return std::min(now + interval, deadline);
}

DrainLedger::DrainLedger(std::vector<std::string> pods) {
    entries_.reserve(pods.size());
    for (auto& pod : pods) {
        // The name is copied into the index before the move below empties it. Names must be
        // distinct, as the index holds one position for each.
        index_.emplace(pod, entries_.size());
        Entry entry;
        entry.pod = std::move(pod);
        entries_.push_back(std::move(entry));
    }
}

// An unknown name is ignored. last_hold changes with each answer, while the budget cause outlives
// later answers of other kinds, so a throttled retry does not hide the budget from the timeout
// message.
void DrainLedger::held(const std::string& pod, const EvictionAnswer& answer) {
    auto found = index_.find(pod);
    if (found == index_.end()) return;
    auto& entry = entries_[found->second];
    entry.last_hold = answer.verdict;
    if (answer.verdict == EvictionVerdict::HeldByBudget) {
        entry.budget_cause = answer.cause;
        // Incrementing first makes the first answer number 1, which leaves 0 to mean that no
        // budget ever answered for this pod.
        entry.budget_answer = ++budget_answers_;
    }
}

void DrainLedger::gone(const std::string& pod) {
    auto found = index_.find(pod);
    if (found != index_.end()) entries_[found->second].gone = true;
}

bool DrainLedger::done() const {
    // True for an empty ledger as well, since all_of holds over no entries.
    return std::all_of(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.gone; });
}

std::vector<std::string> DrainLedger::pods_left() const {
    std::vector<std::string> left;
    for (const auto& entry : entries_) {
        if (!entry.gone) left.push_back(entry.pod);
    }
    return left;
}

std::vector<std::string> DrainLedger::left_with(EvictionVerdict hold) const {
    std::vector<std::string> pods;
    for (const auto& entry : entries_) {
        if (!entry.gone && entry.last_hold == hold) pods.push_back(entry.pod);
    }
    return pods;
}

std::string DrainLedger::left_text() const {
    const auto left = pods_left();
    return fmt::format("{} pod{} left ({})", left.size(), left.size() == 1 ? "" : "s", pod_list_text(left));
}

std::string DrainLedger::timeout_message(std::chrono::milliseconds timeout) const {
    auto message = fmt::format("drain timed out after {}: {}", duration_text(timeout), left_text());
    // A pod whose last answer was something else may still have been held by its budget before;
    // the latest budget answer for any pod left is what a person has to look at.
    const Entry* latest_budget = nullptr;
    for (const auto& entry : entries_) {
        if (entry.gone || entry.budget_answer == 0) continue;
        // If a was answered 1st and 3rd and b 2nd, a's cause is named; once a is gone, b's is.
        if (latest_budget == nullptr || entry.budget_answer > latest_budget->budget_answer) latest_budget = &entry;
    }
    std::vector<std::string> reasons;
    if (latest_budget != nullptr) reasons.push_back("held by budget: " + latest_budget->budget_cause);
    // These three reasons go by the last hold alone, so a pod appears under at most one of them,
    // though it may also be the one behind the budget cause above.
    if (auto pods = left_with(EvictionVerdict::HeldByBudgets); !pods.empty()) {
        reasons.push_back("matched by more than one PodDisruptionBudget, which eviction does not support: " +
                          pod_list_text(pods));
    }
    if (auto pods = left_with(EvictionVerdict::NamespaceTerminating); !pods.empty()) {
        reasons.push_back("in a namespace being deleted: " + pod_list_text(pods));
    }
    if (auto pods = left_with(EvictionVerdict::Unanswered); !pods.empty()) {
        reasons.push_back("evictions unanswered: " + pod_list_text(pods));
    }
    // A comma ties the first reason to the pods left, and semicolons part the rest.
    for (std::size_t i = 0; i < reasons.size(); ++i) message += (i == 0 ? ", " : "; ") + reasons[i];
    return message;
}

std::string DrainLedger::failure_message(std::string_view failure) const {
    // With no pod left there is nothing to add, so the failure stands alone.
    if (done()) return std::string(failure);
    return fmt::format("{}; {}", failure, left_text());
}

}  // namespace drain::detail
