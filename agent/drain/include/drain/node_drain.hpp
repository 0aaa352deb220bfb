// What the agent does to its own Node around the work: cordon it (only when it was schedulable,
// and recorded), evict its pods through the eviction subresource within their disruption budgets,
// wait for them to be gone, wait after a reboot for Ready with a new boot ID, and uncordon what it
// cordoned. Every call is bounded by a deadline and returns a value; nothing here deletes a pod.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"

namespace drain {

inline constexpr std::string_view cordoned_by_annotation = "upgrade.nodeos.dev/cordoned-by";
inline constexpr std::string_view cordoned_by_value = "nodeos-agent";

struct NodeFacts {
    bool unschedulable = false;
    bool cordoned_by_agent = false;  // our annotation is on the Node
    std::string boot_id;             // status.nodeInfo.bootID, empty when not reported
    bool ready = false;              // the Ready condition is True
};

struct DrainOptions {
    std::chrono::milliseconds timeout{std::chrono::minutes(15)};
    bool evict_unmanaged = false;  // pods with no controller: refused unless set, as kubectl does
    int parallel = 4;
    std::chrono::milliseconds eviction_retry{5000};  // after a 429 or any other answer that is retried
    std::chrono::milliseconds poll_interval{1000};   // while waiting for evicted pods to go
};

struct DrainFailure {
    std::string message;                 // one line for status.phase: the pods left, the budget
    std::vector<std::string> pods_left;  // namespace/name
};

struct CordonResult {
    // false: the Node was already unschedulable and is left alone (also when our annotation is
    // on it from an earlier run; uncordon() then still clears it).
    bool cordoned_now = false;
    // The cordon on the Node is this agent's: made now, or found with its annotation (a cordon
    // whose answer was lost and retried, or one made before a restart). Such a cordon is the
    // agent's to lift.
    bool ours = false;
};

class NodeDrain {
public:
    NodeDrain(cluster::ClusterClient client, std::string node_name);

    boost::asio::awaitable<std::expected<NodeFacts, std::string>> read_node() const;
    // Sets spec.unschedulable and the annotation, unless the Node is already unschedulable.
    boost::asio::awaitable<std::expected<CordonResult, std::string>> cordon() const;
    // Clears spec.unschedulable and the annotation, only when the annotation is ours.
    boost::asio::awaitable<std::expected<void, std::string>> uncordon() const;
    // Evicts the Node's pods and waits until they are gone. DaemonSet and mirror pods stay; a
    // pod with no controller fails the drain at once unless `evict_unmanaged`. A failure names the
    // pods still there and what held them.
    boost::asio::awaitable<std::expected<void, DrainFailure>> evict_pods(DrainOptions options) const;
    // Ready True with a non-empty boot ID other than `previous_boot_id`, within `timeout`; the
    // Node is read every `poll_interval`, and a read that fails is tried again until then.
    boost::asio::awaitable<std::expected<void, std::string>> wait_ready_after_reboot(
        std::string previous_boot_id, std::chrono::milliseconds timeout,
        std::chrono::milliseconds poll_interval = std::chrono::seconds(2)) const;

private:
    cluster::ClusterClient client_;
    std::string node_name_;
};

}  // namespace drain
