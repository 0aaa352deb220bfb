/*
 * Fills the cluster for the demo through the API, one awaited request after another, and turns the
 * first error into a message and exit status 1. seed_workloads makes the Nodes, then the pods,
 * then the budget, with one expected value deciding whether the next stage runs. Objects made
 * before a failure stay in place. boot_node shares write_boot with the seeding, so a later boot
 * writes the same kind of status as the first.
 */
#include "workload_seed.hpp"

#include <random>

#include <fmt/format.h>

#include "api_calls.hpp"
#include "output.hpp"

namespace demo {
namespace {

// A random UUID, as the kernel makes one for each boot.
std::string new_boot_id() {
    std::random_device seed;
    // random_device yields 32 bits at a time, so two draws fill the 64-bit seed.
    std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 | seed());
    const std::uint64_t high = random();
    const std::uint64_t low = random();
    // Laid out as a version 4 UUID: the literal 4 is the version digit, and 0x8000 over 14 random
    // bits sets the variant. The fourth group therefore runs from 8000 (all bits zero) to bfff
    // (all bits one).
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff, high & 0xfff,
                       0x8000 | ((low >> 48) & 0x3fff), low & 0xffffffffffffULL);
}

std::string pods_path(const std::string& namespace_name) {
    return fmt::format("/api/v1/namespaces/{}/pods", namespace_name);
}

boost::asio::awaitable<std::expected<void, std::string>> write_boot(const cluster::ClusterClient& client,
                                                                    const std::string& node) {
    auto written =
        co_await merge_patch(client, fmt::format("/api/v1/nodes/{}/status", node), node_boot_patch(new_boot_id()));
    if (!written) co_return std::unexpected(written.error());
    // The answer's content is dropped; callers learn only that the write succeeded.
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> create_nodes(const cluster::ClusterClient& client, int count) {
    for (int index = 1; index <= count; ++index) {
        const std::string name = node_name(index);
        if (auto created = co_await create_object(client, "/api/v1/nodes", node_body(name)); !created) {
            co_return std::unexpected(created.error());
        }
        // Each Node is booted before the next is created. If the boot of node-05 fails, nodes 1 to
        // 4 are complete and node-05 exists without its boot status.
        if (auto booted = co_await write_boot(client, name); !booted) co_return booted;
    }
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> create_pods(const cluster::ClusterClient& client,
                                                                     const std::vector<PodPlacement>& pods,
                                                                     const std::string& namespace_name) {
    for (const PodPlacement& pod : pods) {
        if (auto created = co_await create_object(client, pods_path(namespace_name), pod_body(pod, namespace_name));
            !created) {
            co_return std::unexpected(created.error());
        }
        // The status has a path of its own, so each pod takes two requests, and the create has to
        // come first for the patch to find its object.
        const std::string status_path = fmt::format("{}/{}/status", pods_path(namespace_name), pod.name);
        if (auto started = co_await merge_patch(client, status_path, pod_ready_patch()); !started) {
            co_return std::unexpected(started.error());
        }
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<int> seed_workloads(cluster::ClusterClient client, WorkloadSetup setup) {
    const std::vector<PodPlacement> pods = pod_placements(setup);
    // Nodes come first because the pods name them in nodeName.
    auto made = co_await create_nodes(client, setup.nodes);
    if (made) made = co_await create_pods(client, pods, setup.namespace_name);
    if (made) {
        const std::string path =
            fmt::format("/apis/policy/v1/namespaces/{}/poddisruptionbudgets", setup.namespace_name);
        // Made last, when the pods it selects have already been written as Running and Ready.
        auto budget = co_await create_object(client, path, budget_body(setup.namespace_name));
        if (!budget) made = std::unexpected(budget.error());
    }
    if (!made) {
        write_line(2, "workloads: " + made.error());
        co_return 1;
    }
    int web_pods = 0;
    // Counted from the placements because a small setup has fewer than four web pods: 3 nodes give
    // 2.
    for (const PodPlacement& pod : pods) web_pods += pod.controller_kind == "ReplicaSet" ? 1 : 0;
    write_line(1, fmt::format("created {} Nodes (Ready), a DaemonSet pod on each, {} web pods and the "
                              "PodDisruptionBudget web (maxUnavailable 1) in namespace {}",
                              setup.nodes, web_pods, setup.namespace_name));
    co_return 0;
}

boost::asio::awaitable<int> boot_node(cluster::ClusterClient client, std::string node) {
    // This only patches, so a name without a Node behind it ends in the error branch.
    if (auto booted = co_await write_boot(client, node); !booted) {
        write_line(2, "boot: " + booted.error());
        co_return 1;
    }
    co_return 0;
}

}  // namespace demo
