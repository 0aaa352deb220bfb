// The NodeOS objects of the agent's namespace, kept current from one list and a watch, and the
// NodeInstance of its own node, kept the same way with a field selector. Both tell the agent when
// they change; neither decides anything.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cluster/resource_handle.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "instance_api.hpp"
#include "resource_follower.hpp"

namespace agent {

class NodeOSCache {
public:
    bool synced() const { return synced_; }
    // Ordered by name.
    const std::vector<crd::NodeOS>& items() const { return items_; }

    void replace_all(std::vector<crd::NodeOS> items);
    void apply(crd::ResourceEvent<crd::NodeOS> event);

private:
    std::vector<crd::NodeOS> items_;
    bool synced_ = false;
};

class OwnObjectCache {
public:
    bool synced() const { return synced_; }
    const std::optional<crd::NodeInstance>& object() const { return object_; }

    // Keeps the newer of what it holds and `object` where both resourceVersions are numbers (as
    // every server in practice gives them), so that an event of an older write arriving after the
    // answer to a newer one does not go back in time; else the latest arrival.
    void offer(crd::NodeInstance object);
    void set(std::optional<crd::NodeInstance> object);
    void apply(crd::ResourceEvent<crd::NodeInstance> event);

private:
    std::optional<crd::NodeInstance> object_;
    bool synced_ = false;
};

FollowParts<crd::NodeOS> follow_nodeoss(cluster::ResourceHandle<crd::NodeOS> handle, NodeOSCache& cache,
                                        std::function<void()> changed);
FollowParts<crd::NodeInstance> follow_own_object(const InstanceApi& api, OwnObjectCache& cache,
                                                 std::function<void()> changed);

}  // namespace agent
