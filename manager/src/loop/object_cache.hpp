// ObjectCache: the loop's copy of every NodeOS in the cluster, each held in a shared, read-only
// holder. A full list collects its objects in a buffer and replaces the whole content only when
// it is complete, so the cache never shows half a list; the ready flag says that one full list
// has been stored and is never cleared.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "crd/nodeos.hpp"
#include "nodeos_ref.hpp"

namespace controller_loop {

using SharedNodeOS = std::shared_ptr<const crd::NodeOS>;

class ObjectCache {
public:
    // Empties the list buffer for a new full list.
    void begin_list();
    void add_listed(SharedNodeOS object);
    // Replaces the content by the list buffer and sets the ready flag.
    void complete_list();

    // Stores the object, replacing an earlier version of it.
    void store(SharedNodeOS object);
    void remove(const NodeOSRef& ref);

    // The stored object, or null.
    SharedNodeOS find(const NodeOSRef& ref) const;
    bool ready() const;
    std::size_t size() const;

private:
    using Map = std::unordered_map<NodeOSRef, SharedNodeOS, NodeOSRefHash>;

    // Only the loop's task writes; the lock keeps reads from other threads safe all the same.
    mutable std::shared_mutex objects_lock_;
    Map objects_;
    bool ready_ = false;
    // Touched by the loop's task alone.
    std::vector<SharedNodeOS> list_buffer_;
};

}  // namespace controller_loop
