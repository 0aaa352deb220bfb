/*
 * Keeps the latest known state of nodes, pods and budgets, updated one history entry at a time,
 * and writes counts and violations into the shared verdict. `apply` sorts entries by resource: a
 * pod change, or a budget being set, is recorded first and then has the budgets of its namespace
 * recounted, while a node change is compared with the node's previous state before replacing it.
 * Because a reboot is judged against the pods recorded so far, entries must arrive in the order
 * they happened. `judge_end` reads what the last entry left, so it belongs after the final
 * `apply`.
 */
#include "drain_replay.hpp"

#include "history_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace chaos {

namespace json = boost::json;

namespace {

constexpr std::string_view cordoned_by_annotation = "upgrade.nodeos.dev/cordoned-by";

// An absent or non-object value gives an empty map, and members that aren't strings are dropped.
std::map<std::string, std::string> text_map(const json::value* value) {
    std::map<std::string, std::string> texts;
    if (value == nullptr || !value->is_object()) return texts;
    for (const auto& [key, member] : value->as_object())
        if (member.is_string()) texts.emplace(key, std::string(member.as_string()));
    return texts;
}

// The first condition of the given type decides. A missing condition or a status of "Unknown"
// counts as not true.
bool condition_true(const json::value& object, std::string_view type) {
    const json::value* conditions = member_at(object, {"status", "conditions"});
    if (conditions == nullptr || !conditions->is_array()) return false;
    for (const json::value& condition : conditions->as_array())
        if (text_at(condition, {"type"}) == type) return text_at(condition, {"status"}) == "True";
    return false;
}

bool owned_by_daemon_set(const json::value& pod) {
    const json::value* owners = member_at(pod, {"metadata", "ownerReferences"});
    if (owners == nullptr || !owners->is_array()) return false;
    for (const json::value& owner : owners->as_array())
        if (flag_at(owner, {"controller"}) && text_at(owner, {"kind"}) == "DaemonSet") return true;
    return false;
}

// Labels the selector doesn't name are ignored, so an empty selector matches any pod.
bool matches(const std::map<std::string, std::string>& selector, const std::map<std::string, std::string>& labels) {
    for (const auto& [key, value] : selector) {
        auto found = labels.find(key);
        if (found == labels.end() || found->second != value) return false;
    }
    return true;
}

// A number or a percentage as the budget states it; other forms are not judged.
std::string limit_text(const json::value* value) {
    if (value == nullptr) return {};
    if (value->is_int64()) return std::to_string(value->as_int64());
    if (value->is_string() && value->as_string().ends_with("%")) return std::string(value->as_string());
    return {};
}

// Parsing stops at the first character that isn't part of the number, so "50%" gives 50. Empty
// text, text without a leading number and a number too large for 64 bits give none.
std::optional<std::int64_t> leading_number(std::string_view text) {
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return number;
}

// The healthy pods `min_available` asks for among `matching` pods; none when it is not judged.
std::optional<std::int64_t> required(std::string_view min_available, std::int64_t matching) {
    // An unjudged budget's empty text ends here as none. For "50%" of 7 matching pods the result
    // is (350 + 99) / 100 = 4; of 6 it is (300 + 99) / 100 = 3, so exact shares aren't raised.
    const auto number = leading_number(min_available);
    if (!number) return std::nullopt;
    if (!min_available.ends_with("%")) return *number;
    return (*number * matching + 99) / 100;  // a percentage rounds up, as the disruption controller's
}

}  // namespace

void DrainReplay::apply(const testcluster::HistoryEntry& entry, const json::value& object) {
    const bool gone = entry.type == "DELETED";
    if (entry.resource == "nodes") {
        apply_node(entry, object);
        return;
    }
    if (entry.resource == "pods") {
        auto& pods = pods_[entry.namespace_name];
        if (gone) {
            pods.erase(entry.name);
            if (condition_true(object, "DisruptionTarget")) ++verdict_.evictions;
        } else {
            // A terminating pod can still report Ready, so it stops being healthy as soon as its
            // deletion begins. It stays in the map until DELETED, still counted among the matching
            // pods and still bound to its node.
            const bool terminating = member_at(object, {"metadata", "deletionTimestamp"}) != nullptr;
            const bool mirror = member_at(object, {"metadata", "annotations", "kubernetes.io/config.mirror"}) != nullptr;
            pods[entry.name] = PodState{text_at(object, {"spec", "nodeName"}),
                                        text_map(member_at(object, {"metadata", "labels"})),
                                        condition_true(object, "Ready") && !terminating,
                                        owned_by_daemon_set(object) || mirror};
        }
        check_budgets(entry);
        return;
    }
    if (entry.resource != "poddisruptionbudgets") return;
    auto& budgets = budgets_[entry.namespace_name];
    if (gone) {
        budgets.erase(entry.name);
        return;
    }
    // An update reuses the stored budget, so `met_once` and `broken` carry over; only deleting the
    // budget clears them.
    Budget& budget = budgets[entry.name];
    const json::value* selector = member_at(object, {"spec", "selector"});
    // A missing selector leaves no labels and the budget is skipped, whereas an empty selector
    // object becomes an empty map that matches all pods of the namespace.
    budget.match_labels.reset();
    if (selector != nullptr && selector->is_object())
        budget.match_labels = text_map(member_at(*selector, {"matchLabels"}));
    budget.min_available = limit_text(member_at(object, {"spec", "minAvailable"}));
    check_budgets(entry);
}

void DrainReplay::apply_node(const testcluster::HistoryEntry& entry, const json::value& object) {
    if (entry.type == "DELETED") {
        nodes_.erase(entry.name);
        return;
    }
    NodeState next{flag_at(object, {"spec", "unschedulable"}),
                   text_at(object, {"metadata", "annotations", cordoned_by_annotation}) == "nodeos-agent",
                   text_at(object, {"status", "nodeInfo", "bootID"})};
    auto before = nodes_.find(entry.name);
    // A node seen for the first time, or one whose earlier boot ID was empty, has nothing to
    // compare with and counts no reboot.
    if (before != nodes_.end() && !before->second.boot_id.empty() && next.boot_id != before->second.boot_id) {
        ++verdict_.reboots;
        std::string left;
        for (const auto& [ns, pods] : pods_)
            for (const auto& [name, pod] : pods)
                if (pod.node == entry.name && !pod.stays_on_node)
                    left += fmt::format("{}{}/{}", left.empty() ? "" : ", ", ns, name);
        if (!left.empty())
            verdict_.violations.push_back(change_violation(
                entry, fmt::format("rebooted (boot ID {} -> {}) with pods still on it: {}", before->second.boot_id,
                                   next.boot_id, left)));
    }
    // Must come after the comparison: `before` points into this map, so storing earlier would
    // overwrite the old boot ID.
    nodes_[entry.name] = std::move(next);
}

void DrainReplay::check_budgets(const testcluster::HistoryEntry& entry) {
    auto budgets = budgets_.find(entry.namespace_name);
    if (budgets == budgets_.end()) return;
    const auto& pods = pods_[entry.namespace_name];
    for (auto& [name, budget] : budgets->second) {
        if (!budget.match_labels) continue;
        std::int64_t matching = 0;
        std::int64_t healthy = 0;
        for (const auto& [pod_name, pod] : pods) {
            if (!matches(*budget.match_labels, pod.labels)) continue;
            ++matching;
            if (pod.healthy) ++healthy;
        }
        const auto need = required(budget.min_available, matching);
        if (!need) continue;
        // A budget still waiting for its first pods records neither slack nor a violation.
        if (!budget.met_once && healthy < *need) continue;
        budget.met_once = true;
        const std::string key = fmt::format("{}/{}", entry.namespace_name, name);
        // Slack is the healthy pods beyond the need, and the lowest value seen is kept: 2 healthy
        // with 3 needed gives -1.
        auto [slack, first] = verdict_.least_budget_slack.try_emplace(key, healthy - *need);
        if (!first) slack->second = std::min(slack->second, healthy - *need);
        if (healthy < *need && !budget.broken)
            verdict_.violations.push_back(change_violation(
                entry, fmt::format("budget {} has {} healthy pods, minAvailable {} needs {}", key, healthy,
                                   budget.min_available, *need)));
        // Set after the report above, which needs the previous value. With 3 needed, healthy
        // counts of 3, 2, 1, 3, 2 give two violations, one at each drop from 3.
        budget.broken = healthy < *need;
    }
}

// Either mark alone is enough for a violation. Deleted nodes have left the map and aren't judged.
void DrainReplay::judge_end() {
    for (const auto& [name, node] : nodes_) {
        if (!node.unschedulable && !node.cordoned_by_agent) continue;
        verdict_.violations.push_back(
            fmt::format("at the end ({}): left {}{}", name, node.unschedulable ? "unschedulable" : "schedulable",
                        node.cordoned_by_agent ? " with the agent's cordoned-by annotation" : ""));
    }
}

}  // namespace chaos
