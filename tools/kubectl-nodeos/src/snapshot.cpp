/*
 * Reads the NodeOS objects in scope and then the nodes of each namespace they live in, one request
 * after another. The first failed read ends the whole snapshot with its error, so callers never
 * get a partial one.
 */
#include "snapshot.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kubectl_nodeos {

std::string namespace_of(const crd::NodeOS& object) { return object.metadata.namespace_name.value_or(""); }

boost::asio::awaitable<std::expected<Snapshot, std::string>> take_snapshot(cluster::ClusterClient client, Scope scope) {
    Snapshot snapshot;
    auto nodeoss = co_await read_collection<crd::NodeOS>(client, scope.namespace_name);
    if (!nodeoss) co_return std::unexpected(nodeoss.error().display());
    snapshot.nodeoss = std::move(*nodeoss);
    for (const crd::NodeOS& object : snapshot.nodeoss.items) {
        // Filled before the name filter below, which would otherwise hide the other NodeOS of the
        // namespace.
        snapshot.nodeos_names[namespace_of(object)].push_back(crd::object_name(object.metadata));
    }
    if (scope.name) {
        auto& items = snapshot.nodeoss.items;
        std::erase_if(items, [&](const crd::NodeOS& object) { return crd::object_name(object.metadata) != *scope.name; });
        std::erase_if(snapshot.nodeoss.unreadable,
                      [&](const UnreadableObject& object) { return object.name != *scope.name; });
        // An unreadable object of that name also counts as found, so the caller can report it.
        if (items.empty() && snapshot.nodeoss.unreadable.empty()) {
            co_return std::unexpected(fmt::format("nodeoss.{} \"{}\" not found", crd::api_group, *scope.name));
        }
    }
    for (const crd::NodeOS& object : snapshot.nodeoss.items) {
        const std::string namespace_name = namespace_of(object);
        // Two NodeOS in one namespace share a single node list, read once.
        if (namespace_name.empty() || snapshot.namespaces.contains(namespace_name)) continue;
        auto nodes = co_await read_collection<crd::NodeInstance>(client, namespace_name);
        if (!nodes) co_return std::unexpected(nodes.error().display());
        snapshot.namespaces.emplace(namespace_name, std::move(*nodes));
    }
    co_return snapshot;
}

}  // namespace kubectl_nodeos
