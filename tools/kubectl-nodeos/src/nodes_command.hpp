// `kubectl nodeos nodes NAME`: the node view of one NodeOS (node_view), read once, or with -w
// kept current from watches (object_watch) and printed as `kubectl get -w` does: the table
// once, then a node's row again whenever it changes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "cluster/client.hpp"
#include "snapshot.hpp"
#include "style.hpp"

namespace kubectl_nodeos {

// `scope` names the NodeOS and its namespace.
boost::asio::awaitable<int> run_nodes(cluster::ClusterClient client, Scope scope, Style style);

// Runs `io` until interrupted, or until a watch fails or the NodeOS is not there (then exit 1).
int run_nodes_watch(boost::asio::io_context& io, cluster::ClusterClient client, Scope scope, Style style);

}  // namespace kubectl_nodeos
