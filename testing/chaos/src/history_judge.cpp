#include "history_judge.hpp"

#include "drain_replay.hpp"
#include "rollout_replay.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace chaos {

namespace {

std::uint64_t version_number(const std::string& text) {
    std::uint64_t number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

}  // namespace

std::string change_violation(const testcluster::HistoryEntry& entry, std::string_view text) {
    const std::string where =
        entry.namespace_name.empty() ? entry.name : fmt::format("{}/{}", entry.namespace_name, entry.name);
    return fmt::format("resourceVersion {} ({}): {}", entry.resource_version, where, text);
}

Verdict judge_history(const std::vector<testcluster::HistoryEntry>& history, const JudgeSettings& settings) {
    std::vector<const testcluster::HistoryEntry*> ordered;
    for (const auto& entry : history) ordered.push_back(&entry);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* left, const auto* right) {
        return version_number(left->resource_version) < version_number(right->resource_version);
    });
    Verdict verdict;
    RolloutReplay rollout(verdict);
    DrainReplay drain(verdict);
    for (const auto* entry : ordered) {
        boost::system::error_code error;
        const boost::json::value object = boost::json::parse(entry->object_json, error);
        if (error) {
            verdict.violations.push_back(change_violation(*entry, "the stored object is not JSON"));
            continue;
        }
        if (entry->resource == "nodeoss" || entry->resource == "nodeinstances") rollout.apply(*entry, object);
        else drain.apply(*entry, object);
    }
    if (settings.at_rest) {
        rollout.judge_end(settings.max_attempts);
        drain.judge_end();
    }
    return verdict;
}

}  // namespace chaos
