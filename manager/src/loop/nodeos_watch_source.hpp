// The watch's calls made for real: list pages and watches of the NodeOS objects of all
// namespaces through their ResourceHandle, with the fixed settings of the loop (pages of 500,
// no selectors, lists from the server's latest state, bookmarks, the server's 290 s timeout).
#pragma once

#include <memory>

#include "cluster/resource_handle.hpp"
#include "crd/nodeos.hpp"
#include "watch_source.hpp"

namespace controller_loop {

std::unique_ptr<NodeOSSource> make_nodeos_source(cluster::ResourceHandle<crd::NodeOS> handle);

// What the loop keeps of a request-layer error.
ClusterFailure failure_of(const cluster::ClusterError& error);

}  // namespace controller_loop
