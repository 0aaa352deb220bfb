#include "object_cache.hpp"

#include <mutex>
#include <utility>

namespace controller_loop {

void ObjectCache::begin_list() { list_buffer_.clear(); }

void ObjectCache::add_listed(SharedNodeOS object) { list_buffer_.push_back(std::move(object)); }

void ObjectCache::complete_list() {
    Map listed;
    listed.reserve(list_buffer_.size());
    for (SharedNodeOS& object : list_buffer_) {
        NodeOSRef ref = NodeOSRef::of(*object);
        // A later copy of the same object in one list wins, as a later event would.
        listed.insert_or_assign(std::move(ref), std::move(object));
    }
    list_buffer_.clear();
    Map previous;
    {
        std::unique_lock lock(objects_lock_);
        previous = std::exchange(objects_, std::move(listed));
        ready_ = true;
    }
    // `previous` is freed here, outside the lock.
}

void ObjectCache::store(SharedNodeOS object) {
    NodeOSRef ref = NodeOSRef::of(*object);
    std::unique_lock lock(objects_lock_);
    objects_.insert_or_assign(std::move(ref), std::move(object));
}

void ObjectCache::remove(const NodeOSRef& ref) {
    SharedNodeOS removed;  // declared first so that the object is freed after the lock is let go
    std::unique_lock lock(objects_lock_);
    auto found = objects_.find(ref);
    if (found == objects_.end()) return;
    removed = std::move(found->second);
    objects_.erase(found);
}

SharedNodeOS ObjectCache::find(const NodeOSRef& ref) const {
    std::shared_lock lock(objects_lock_);
    auto found = objects_.find(ref);
    return found == objects_.end() ? nullptr : found->second;
}

bool ObjectCache::ready() const {
    std::shared_lock lock(objects_lock_);
    return ready_;
}

std::size_t ObjectCache::size() const {
    std::shared_lock lock(objects_lock_);
    return objects_.size();
}

}  // namespace controller_loop
