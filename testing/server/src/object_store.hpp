// The in-memory object store of the test API server: the current objects of every resource, one
// global resourceVersion counter (as etcd keeps one revision for the whole store), the window of
// recent change events that watches resume from, the full history of changes for the admin
// endpoint, and the subscriptions of open watches.
//
// Every change and every subscription happens under one lock, so a watch that subscribes from a
// resourceVersion receives exactly the events after it, each once and in order. Each stored object
// keeps its serialised form, so lists and watch events splice text instead of serialising again.
#pragma once

#include "api_types.hpp"
#include "selectors.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testcluster {

struct StoredObject {
    Resource resource;
    std::string namespace_name;
    std::string name;
    std::uint64_t resource_version = 0;
    boost::json::value value;  // keys sorted; metadata.resourceVersion matches resource_version
    std::string json;          // `value` serialised
    // A built-in kind's object without apiVersion and kind, as its typed lists carry items; empty
    // for a custom resource, whose list items are `json` itself.
    std::string item_json;
    LabelMap labels;
    FieldSet fields;  // what field selectors select on

    // The text of the object as an item of a list.
    const std::string& list_item() const { return item_json.empty() ? json : item_json; }

    // Sets metadata.resourceVersion to `resource_version`, sorts keys and serialises.
    static std::shared_ptr<const StoredObject> make(Resource resource, boost::json::value value,
                                                    std::uint64_t resource_version);
};
using ObjectPtr = std::shared_ptr<const StoredObject>;

struct ChangeEvent {
    std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK
    std::uint64_t resource_version = 0;
    Resource resource = Resource::NodeOS;
    ObjectPtr object;    // absent for BOOKMARK
    ObjectPtr previous;  // the object before a MODIFIED or DELETED change
};
using EventPtr = std::shared_ptr<const ChangeEvent>;

// Receives the events of one open watch; called under the store's lock, so it must only queue.
class WatchSink {
public:
    virtual ~WatchSink() = default;
    virtual void deliver(const EventPtr& event) = 0;
};

struct Subscription {
    std::uint64_t id = 0;
    std::vector<EventPtr> replay;  // events to send before the live ones
    // The store's version when the subscription was taken: the replay is complete up to it and
    // every live event is newer.
    std::uint64_t resource_version = 0;
    std::optional<std::string> expired_message;  // set when the start version is compacted away
};

struct ListSnapshot {
    std::vector<ObjectPtr> objects;  // ordered by namespace, then name
    std::uint64_t resource_version = 0;
};

class ObjectStore {
public:
    explicit ObjectStore(std::size_t history_limit);

    // Computes the object to store from the current one (null when absent) under the lock; an
    // error answer aborts the change. Returning a value equal to the current one changes nothing.
    using Mutation = std::function<std::expected<boost::json::value, ApiResponse>(const ObjectPtr& current)>;

    std::expected<ObjectPtr, ApiResponse> put(Resource resource, const std::string& ns, const std::string& name,
                                              const Mutation& mutation);
    using DeleteCheck = std::function<std::optional<ApiResponse>(const ObjectPtr& current)>;
    std::expected<ObjectPtr, ApiResponse> remove(Resource resource, const std::string& ns, const std::string& name,
                                                 const DeleteCheck& check);

    ObjectPtr get(Resource resource, const std::string& ns, const std::string& name) const;
    // Objects of one namespace (or all), from the first key after `start_after` (namespace, name).
    ListSnapshot list(Resource resource, const std::optional<std::string>& ns,
                      const std::optional<std::pair<std::string, std::string>>& start_after = {}) const;

    // `from`: nullopt or 0 replays the current objects as ADDED; otherwise the events after it.
    Subscription subscribe(Resource resource, std::optional<std::uint64_t> from, std::shared_ptr<WatchSink> sink);
    void unsubscribe(std::uint64_t id);
    // Lets go of every open watch's sink, for a server that stops while watches are open: their
    // sinks hold timers of the server's I/O context, which goes before the store does.
    void unsubscribe_all();
    // Queues a BOOKMARK with the current resourceVersion to one subscriber, after its pending events.
    void send_bookmark(std::uint64_t id, Resource resource);

    // The changes of `resource` after `version`, oldest first; nullopt once they are compacted away.
    // With `previous` they let a reader undo the store back to `version` (a consistent older read).
    std::optional<std::vector<EventPtr>> changes_after(Resource resource, std::uint64_t version) const;

    std::uint64_t current_resource_version() const;
    std::uint64_t oldest_resumable_version() const;
    void compact();  // forget every retained event: older versions now answer 410

    struct HistoryRecord {
        std::string type;
        std::uint64_t resource_version;
        ObjectPtr object;
    };
    std::vector<HistoryRecord> history() const;

    // Objects read from a state folder at start; they get fresh resourceVersions, no history.
    void load(Resource resource, boost::json::value value);

    // The store as a previous run of the server left it (a restart): objects keep the
    // resourceVersion they carry, the counter goes on from `resource_version`, and the history
    // continues `history`. The window of events does not survive a restart, so a watch resuming
    // from an older version gets 410 Expired, as from a restarted API server's fresh watch cache.
    void restore(Resource resource, boost::json::value value, std::uint64_t resource_version);
    void resume(std::uint64_t resource_version, std::vector<HistoryRecord> history);

private:
    using Key = std::pair<std::string, std::string>;
    using Objects = std::map<Key, ObjectPtr>;

    void record(std::string type, ObjectPtr object, ObjectPtr previous);
    Objects& objects_of(Resource resource);
    const Objects& objects_of(Resource resource) const;

    mutable std::mutex store_mutex_;
    std::size_t history_limit_;
    std::uint64_t resource_version_ = 0;
    std::uint64_t compacted_through_ = 0;
    std::array<Objects, std::size(stored_resources)> objects_;  // indexed by Resource
    std::deque<EventPtr> recent_events_;
    std::vector<HistoryRecord> history_;
    std::uint64_t next_subscription_ = 1;
    struct Subscriber {
        Resource resource;
        std::shared_ptr<WatchSink> sink;
    };
    std::map<std::uint64_t, Subscriber> subscribers_;
};

}  // namespace testcluster
