// The handle on the NodeInstance objects of one namespace, through which every request of a
// reconcile goes.
#pragma once

#include "cluster/resource_handle.hpp"
#include "crd/nodeinstance.hpp"

namespace controller {

using NodeInstanceApi = cluster::ResourceHandle<crd::NodeInstance>;

}  // namespace controller
