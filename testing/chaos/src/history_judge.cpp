#include "history_judge.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

namespace chaos {

namespace json = boost::json;

namespace {

struct NodeState {
    std::string status;
    std::string version;
    std::string upversion;
};

struct Operation {
    std::string opstype;
    std::string osversion;
    std::int64_t concurrent = 0;
};

struct NamespaceState {
    std::optional<Operation> operation;
    std::map<std::string, NodeState> nodes;
    std::map<std::string, std::set<std::string>> reached;  // node -> versions it has been idle at
};

std::string spec_text(const json::object& spec, std::string_view key) {
    const json::value* value = spec.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string{};
}

const json::object& spec_of(const json::value& object) {
    static const json::object empty;
    const json::value* spec = object.is_object() ? object.as_object().if_contains("spec") : nullptr;
    return spec && spec->is_object() ? spec->as_object() : empty;
}

bool in_work(const std::string& status) { return status == "updating" || status == "rollback"; }

std::uint64_t version_number(const std::string& text) {
    std::uint64_t number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

class Replay {
public:
    Verdict verdict;

    void apply(const testcluster::HistoryEntry& entry) {
        json::value object = json::parse(entry.object_json);
        NamespaceState& space = namespaces_[entry.namespace_name];
        if (entry.resource == "nodeoss") {
            apply_nodeos(entry, object, space);
            return;
        }
        if (entry.type == "DELETED") {
            space.nodes.erase(entry.name);
            return;
        }
        const json::object& spec = spec_of(object);
        NodeState next{spec_text(spec, "status"), spec_text(spec, "version"), spec_text(spec, "upversion")};
        auto found = space.nodes.find(entry.name);
        std::optional<NodeState> before;
        if (found != space.nodes.end()) before = found->second;
        if (before && is_mark(*before, next)) check_mark(entry, space, *before, next);
        space.nodes[entry.name] = next;
        if (next.status == "idle") space.reached[entry.name].insert(next.version);
        check_in_work(entry, space);
    }

private:
    static bool is_mark(const NodeState& before, const NodeState& next) {
        if (!in_work(next.status)) return false;
        return before.status != next.status || before.upversion != next.upversion;
    }

    void apply_nodeos(const testcluster::HistoryEntry& entry, const json::value& object, NamespaceState& space) {
        if (entry.type == "DELETED") {
            space.operation.reset();
            return;
        }
        const json::object& spec = spec_of(object);
        const json::value* concurrent = spec.if_contains("concurrent");
        space.operation = Operation{spec_text(spec, "opstype"), spec_text(spec, "osversion"),
                                    concurrent && concurrent->is_int64() ? concurrent->as_int64() : 0};
    }

    void violation(const testcluster::HistoryEntry& entry, std::string text) {
        verdict.violations.push_back(
            fmt::format("resourceVersion {} ({}/{}): {}", entry.resource_version, entry.namespace_name, entry.name, text));
    }

    void check_mark(const testcluster::HistoryEntry& entry, const NamespaceState& space, const NodeState& before,
                    const NodeState& next) {
        ++verdict.marks;
        ++verdict.marks_by_namespace[entry.namespace_name];
        if (before.status != "idle")
            violation(entry, fmt::format("marked {} for {} while it was {}", next.status, next.upversion, before.status));
        auto reached = space.reached.find(entry.name);
        if (reached != space.reached.end() && reached->second.contains(next.upversion))
            violation(entry, fmt::format("marked for {} which it had already reached", next.upversion));
        if (!space.operation) {
            violation(entry, "marked in a namespace without a NodeOS");
            return;
        }
        const std::string expected = space.operation->opstype == "update"     ? "updating"
                                     : space.operation->opstype == "rollback" ? "rollback"
                                                                              : "";
        if (next.status != expected)
            violation(entry, fmt::format("marked {} under a NodeOS whose operation is \"{}\"", next.status,
                                         space.operation->opstype));
    }

    void check_in_work(const testcluster::HistoryEntry& entry, const NamespaceState& space) {
        auto working = static_cast<std::size_t>(
            std::count_if(space.nodes.begin(), space.nodes.end(), [](const auto& node) { return in_work(node.second.status); }));
        std::size_t& most = verdict.most_in_work[entry.namespace_name];
        most = std::max(most, working);
        std::int64_t limit = space.operation ? space.operation->concurrent : 0;
        if (static_cast<std::int64_t>(working) > limit && working > 0)
            violation(entry, fmt::format("{} nodes in work, concurrent is {}", working, limit));
    }

    std::map<std::string, NamespaceState> namespaces_;
};

}  // namespace

Verdict judge_history(const std::vector<testcluster::HistoryEntry>& history) {
    std::vector<const testcluster::HistoryEntry*> ordered;
    for (const auto& entry : history) ordered.push_back(&entry);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* left, const auto* right) {
        return version_number(left->resource_version) < version_number(right->resource_version);
    });
    Replay replay;
    for (const auto* entry : ordered) replay.apply(*entry);
    return std::move(replay.verdict);
}

}  // namespace chaos
