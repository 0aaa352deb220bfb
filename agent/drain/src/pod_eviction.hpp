// Draining a node's pods: lists them cluster-wide by the node's name, picks those to evict (see
// pod_selection), evicts them through the eviction subresource, at most `parallel` at once, and
// waits until each is gone, all within one deadline. Budgets are never bypassed and no pod is
// deleted directly; a pod held by its budget is asked for again until the deadline.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"
#include "drain/node_drain.hpp"

namespace drain::detail {

boost::asio::awaitable<std::expected<void, DrainFailure>> evict_node_pods(cluster::ClusterClient client,
                                                                          std::string node, DrainOptions options);

}  // namespace drain::detail
