#include "workload_controller.hpp"

#include "chaos_objects.hpp"
#include "history_json.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace chaos {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// How long a new pod takes to start and pass its readiness probe.
constexpr std::chrono::milliseconds start_time{500};

bool ready(const json::value& object) {
    const json::value* conditions = member_at(object, {"status", "conditions"});
    if (conditions == nullptr || !conditions->is_array()) return false;
    for (const json::value& condition : conditions->as_array())
        if (text_at(condition, {"type"}) == "Ready") return text_at(condition, {"status"}) == "True";
    return false;
}

// The items of a list the server answered with; none when it answered with anything else.
std::optional<json::array> items_of(const testcluster::HttpAnswer& answer) {
    if (answer.status != 200) return std::nullopt;
    boost::system::error_code error;
    json::value list = json::parse(answer.body, error);
    const json::value* items = error ? nullptr : member_at(list, {"items"});
    if (items == nullptr || !items->is_array()) return std::nullopt;
    return items->as_array();
}

}  // namespace

WorkloadController::WorkloadController(testcluster::TestCluster& cluster, std::string namespace_name,
                                       std::vector<App> apps, std::vector<std::string> nodes)
    : cluster_(cluster), namespace_(std::move(namespace_name)), apps_(std::move(apps)), nodes_(std::move(nodes)) {}

void WorkloadController::seed() {
    std::size_t placed = 0;
    for (const App& app : apps_) {
        for (int replica = 0; replica < app.replicas; ++replica) {
            const std::string name = fmt::format("{}-{}", app.name, next_pod_++);
            cluster_.create("pods", namespace_, pod_json(name, app.name, nodes_[placed++ % nodes_.size()]));
            cluster_.set_pod_status(namespace_, name, "Running", true);
        }
        cluster_.create("poddisruptionbudgets", namespace_, budget_json(app.name, app.min_available));
    }
}

void WorkloadController::pass() {
    const auto pods = list_pods();
    if (!pods) return;  // the list failed: nothing to go by
    replace_missing(*pods);
    start_pending(*pods);
}

std::optional<std::map<std::string, WorkloadController::PodView>> WorkloadController::list_pods() {
    const auto items = items_of(cluster_.request("GET", testcluster::collection_path("pods", namespace_)));
    if (!items) return std::nullopt;
    std::map<std::string, PodView> pods;
    for (const json::value& pod : *items) {
        const std::string phase = text_at(pod, {"status", "phase"});
        pods[text_at(pod, {"metadata", "name"})] =
            PodView{text_at(pod, {"metadata", "labels", "app"}), text_at(pod, {"spec", "nodeName"}),
                    phase == "Pending" || (phase == "Running" && !ready(pod)),
                    member_at(pod, {"metadata", "deletionTimestamp"}) != nullptr};
    }
    return pods;
}

std::vector<std::string> WorkloadController::schedulable_nodes() {
    std::vector<std::string> nodes;
    const auto items = items_of(cluster_.request("GET", testcluster::collection_path("nodes", "")));
    if (!items) return nodes;
    for (const json::value& node : *items)
        if (!flag_at(node, {"spec", "unschedulable"}) && ready(node))
            nodes.push_back(text_at(node, {"metadata", "name"}));
    return nodes;
}

void WorkloadController::replace_missing(const std::map<std::string, PodView>& pods) {
    std::vector<std::string> nodes;
    bool nodes_read = false;
    for (const App& app : apps_) {
        std::map<std::string, int> on_node;
        int live = 0;
        for (const auto& [name, pod] : pods) {
            if (pod.app != app.name || pod.terminating) continue;
            ++live;
            ++on_node[pod.node];
        }
        for (; live < app.replicas; ++live) {
            if (!nodes_read) {
                nodes = schedulable_nodes();
                nodes_read = true;
            }
            if (nodes.empty()) return;
            const auto fewest = std::min_element(nodes.begin(), nodes.end(), [&](const auto& left, const auto& right) {
                return on_node[left] < on_node[right];
            });
            const std::string name = fmt::format("{}-{}", app.name, next_pod_++);
            const auto answer = cluster_.request("POST", testcluster::collection_path("pods", namespace_),
                                                 pod_json(name, app.name, *fewest));
            if (answer.status != 201) return;  // a fault; the next pass sees whether it was stored
            ++pods_made_;
            ++on_node[*fewest];
        }
    }
}

void WorkloadController::start_pending(const std::map<std::string, PodView>& pods) {
    const auto now = Clock::now();
    std::erase_if(pending_since_, [&](const auto& entry) {
        auto pod = pods.find(entry.first);
        return pod == pods.end() || !pod->second.pending;
    });
    for (const auto& [name, pod] : pods) {
        if (!pod.pending || pod.terminating) continue;
        auto [since, first_seen] = pending_since_.try_emplace(name, now);
        if (first_seen || now - since->second < start_time) continue;
        const std::string status =
            R"({"status":{"phase":"Running","conditions":[{"type":"Ready","status":"True","lastProbeTime":null}]}})";
        cluster_.request("PATCH", testcluster::object_path("pods", namespace_, name) + "/status", status,
                         "application/merge-patch+json");
    }
}

}  // namespace chaos
