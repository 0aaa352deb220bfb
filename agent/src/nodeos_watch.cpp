/*
 * Keeps local copies of the namespace's NodeOS objects and of the agent's own NodeInstance, and
 * builds the callbacks through which lists and watch events reach them. A list replaces the whole
 * content and marks the cache synced; later events change it piece by piece. The callbacks update
 * the cache first and then call changed, so whoever is told sees the new state. The caches take no
 * lock.
 */
#include "nodeos_watch.hpp"

#include <algorithm>
#include <charconv>
#include <variant>

namespace agent {
namespace {

namespace asio = boost::asio;

// Gives a number only if the whole text is one: an empty text, "12a" or a value beyond 64 bits
// gives none. Comparing as numbers matters because as text "99" would sort after "100".
std::optional<std::uint64_t> version_number(const crd::NodeInstance& object) {
    const std::string& text = object.metadata.resource_version.value_or("");
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

template <class T>
const crd::ObjectMeta& metadata_of(const crd::ResourceEvent<T>& event) {
    return std::visit(
        [](const auto& item) -> const crd::ObjectMeta& {
            using Item = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<Item, crd::Bookmark> || std::is_same_v<Item, crd::ErrorEvent>) {
                // Static, so that the reference returned for events handled without an object
                // stays valid after the call.
                static const crd::ObjectMeta none;
                return none;
            } else {
                return item.object.metadata;
            }
        },
        event);
}

}  // namespace

void NodeOSCache::replace_all(std::vector<crd::NodeOS> items) {
    items_ = std::move(items);
    // apply finds its place by binary search on the name, so the items must be sorted before any
    // event is applied.
    std::sort(items_.begin(), items_.end(), [](const crd::NodeOS& a, const crd::NodeOS& b) {
        return crd::object_name(a.metadata) < crd::object_name(b.metadata);
    });
    synced_ = true;
}

// Expects Added, Modified or Deleted; std::get throws on any other event that gets past the
// deletion check. Presence in the cache decides between replacing and inserting, not the event
// type, so an Added for a known name does not create a duplicate.
void NodeOSCache::apply(crd::ResourceEvent<crd::NodeOS> event) {
    // The name is copied because metadata_of refers into the event, whose object is moved out
    // further down.
    const std::string name = crd::object_name(metadata_of(event));
    const auto position = std::lower_bound(items_.begin(), items_.end(), name, [](const crd::NodeOS& item, const std::string& key) {
        return crd::object_name(item.metadata) < key;
    });
    const bool present = position != items_.end() && crd::object_name(position->metadata) == name;
    if (std::holds_alternative<crd::Deleted<crd::NodeOS>>(event)) {
        if (present) items_.erase(position);
        return;
    }
    crd::NodeOS object = std::holds_alternative<crd::Added<crd::NodeOS>>(event)
                             ? std::move(std::get<crd::Added<crd::NodeOS>>(event).object)
                             : std::move(std::get<crd::Modified<crd::NodeOS>>(event).object);
    if (present) {
        *position = std::move(object);
    } else {
        // position is the first item whose name is not below the new one, so inserting there keeps
        // the order.
        items_.insert(position, std::move(object));
    }
}

void OwnObjectCache::offer(crd::NodeInstance object) {
    if (object_) {
        const auto held = version_number(*object_);
        const auto offered = version_number(object);
        // Holding 120, an offered 118 is dropped, while 120 or 121 is taken. If either version is
        // not a number, the offered object replaces the held one.
        if (held && offered && *offered < *held) return;
    }
    object_ = std::move(object);
}

// Takes the listed state without comparing versions, since an absent object must also clear what
// was held.
void OwnObjectCache::set(std::optional<crd::NodeInstance> object) {
    object_ = std::move(object);
    synced_ = true;
}

void OwnObjectCache::apply(crd::ResourceEvent<crd::NodeInstance> event) {
    if (auto* added = std::get_if<crd::Added<crd::NodeInstance>>(&event)) {
        offer(std::move(added->object));
    } else if (auto* modified = std::get_if<crd::Modified<crd::NodeInstance>>(&event)) {
        offer(std::move(modified->object));
    } else if (std::holds_alternative<crd::Deleted<crd::NodeInstance>>(event)) {
        // A deletion is applied without a version check. Once the cache is empty, offer accepts
        // whatever comes next, whatever its version.
        object_.reset();
    }
}

// The handle is copied into the callbacks, but the cache is held by reference and must outlive the
// returned parts.
FollowParts<crd::NodeOS> follow_nodeoss(cluster::ResourceHandle<crd::NodeOS> handle, NodeOSCache& cache,
                                        std::function<void()> changed) {
    FollowParts<crd::NodeOS> parts;
    parts.what = "the NodeOS objects of namespace " + handle.namespace_name().value_or("");
    // A coroutine lambda reads its captures from the closure, not from its own frame, so this
    // function object must stay alive until the awaitable it returned has finished.
    parts.list = [handle]() -> asio::awaitable<std::expected<Listing<crd::NodeOS>, cluster::ClusterError>> {
        const cluster::ListOptions options;
        auto listed = co_await handle.list(options);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        co_return Listing<crd::NodeOS>{std::move(listed->items), listed->metadata.resource_version.value_or("")};
    };
    parts.watch = [handle](std::string resource_version)
        -> asio::awaitable<std::expected<cluster::WatchStream<crd::NodeOS>, cluster::ClusterError>> {
        cluster::WatchOptions options;
        options.bookmarks = true;
        auto stream = co_await handle.watch(options, resource_version);
        co_return stream;
    };
    parts.replace_all = [&cache, changed](std::vector<crd::NodeOS> items) {
        cache.replace_all(std::move(items));
        changed();
    };
    parts.apply = [&cache, changed](crd::ResourceEvent<crd::NodeOS> event) {
        cache.apply(std::move(event));
        changed();
    };
    // A bookmark leaves the cache as it is but still calls changed, so that callback must cope
    // with being called when nothing differs.
    parts.bookmark = changed;
    return parts;
}

// Both api and cache are captured by reference and must outlive the returned parts.
FollowParts<crd::NodeInstance> follow_own_object(const InstanceApi& api, OwnObjectCache& cache,
                                                 std::function<void()> changed) {
    FollowParts<crd::NodeInstance> parts;
    parts.what = "NodeInstance " + api.node();
    parts.list = [&api]() -> asio::awaitable<std::expected<Listing<crd::NodeInstance>, cluster::ClusterError>> {
        auto own = co_await api.read();
        if (!own) co_return std::unexpected(std::move(own.error()));
        Listing<crd::NodeInstance> listing;
        // The listing holds no item or one, which replace_all below turns back into an optional;
        // an empty listing thus clears an object that was deleted while no watch was running.
        if (own->object) listing.items.push_back(std::move(*own->object));
        listing.resource_version = std::move(own->resource_version);
        co_return listing;
    };
    parts.watch = [&api](std::string resource_version)
        -> asio::awaitable<std::expected<cluster::WatchStream<crd::NodeInstance>, cluster::ClusterError>> {
        auto stream = co_await api.watch(resource_version);
        co_return stream;
    };
    parts.replace_all = [&cache, changed](std::vector<crd::NodeInstance> items) {
        cache.set(items.empty() ? std::nullopt : std::optional(std::move(items.front())));
        changed();
    };
    parts.apply = [&cache, changed](crd::ResourceEvent<crd::NodeInstance> event) {
        cache.apply(std::move(event));
        changed();
    };
    parts.bookmark = changed;
    return parts;
}

}  // namespace agent
