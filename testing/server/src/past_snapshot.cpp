/*
 * Keys the store's current list by namespace and name, then walks the later changes backwards over
 * that map to arrive at the wanted version.
 */
#include "past_snapshot.hpp"

#include <map>

namespace testcluster {

std::optional<ListSnapshot> snapshot_at(const ObjectStore& store, Resource resource,
                                        const std::optional<std::string>& ns,
                                        const std::optional<std::pair<std::string, std::string>>& start_after,
                                        std::uint64_t version) {
    using Key = std::pair<std::string, std::string>;
    ListSnapshot now = store.list(resource, ns, start_after);
    if (version >= now.resource_version) return now;
    // Taken after the list: changes newer than the list are skipped below, and a compaction in
    // between shows here.
    auto changes = store.changes_after(resource, version);
    if (!changes) return std::nullopt;
    // The list is already narrowed by namespace and start key but the changes are not, so undoing
    // them needs the same filter; without it, objects of other namespaces or of earlier pages
    // would come back.
    auto in_range = [&](const Key& key) {
        if (ns && key.first != *ns) return false;
        return !start_after || key > *start_after;
    };
    std::map<Key, ObjectPtr> objects;
    for (const ObjectPtr& object : now.objects) objects.emplace(Key{object->namespace_name, object->name}, object);
    // Newest first matters: with an ADDED at 5 and a MODIFIED at 7, going back to 4 restores the
    // state of 5 and then erases it, while the opposite order would leave the object in.
    for (auto change = changes->rbegin(); change != changes->rend(); ++change) {
        const ChangeEvent& event = **change;
        if (event.resource_version > now.resource_version) continue;
        Key key{event.object->namespace_name, event.object->name};
        if (!in_range(key)) continue;
        if (event.type == "ADDED") {
            objects.erase(key);
        } else {
            objects[key] = event.previous;
        }
    }
    ListSnapshot past;
    past.resource_version = version;
    past.objects.reserve(objects.size());
    for (auto& [key, object] : objects) past.objects.push_back(std::move(object));
    return past;
}

}  // namespace testcluster
