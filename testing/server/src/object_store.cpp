/*
 * Keeps the current objects per resource, numbers every change with one shared version counter,
 * and passes changes on to watchers. put and remove replace the stored object and then call
 * record, which appends to the full history, to a bounded window of recent events, and to the
 * matching subscribers. Watches and paged lists resume from that window, and `compacted_through_`
 * marks the newest version it can no longer replay. One mutex covers all of this state, so a
 * snapshot, its version and the events around it agree. Stored objects are immutable and shared,
 * and a change makes a new one.
 */
#include "object_store.hpp"

#include "api_status.hpp"
#include "json_member.hpp"
#include "json_patch.hpp"
#include "pod_field_selectors.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace testcluster {

namespace json = boost::json;

namespace {

LabelMap labels_of(const json::object& metadata) {
    LabelMap labels;
    const json::value* value = metadata.if_contains("labels");
    if (!value || !value->is_object()) return labels;
    // Labels whose value is not a string are skipped, so selectors do not see them.
    for (const auto& [key, label] : value->as_object())
        if (label.is_string()) labels.emplace(std::string(key), std::string(label.as_string()));
    return labels;
}

}  // namespace

// Derives once all that lists, selectors and watches read later, so that they need no
// serialisation of their own. `value` must be a JSON object; missing metadata is created and the
// version is written into it.
std::shared_ptr<const StoredObject> StoredObject::make(Resource resource, json::value value,
                                                       std::uint64_t resource_version) {
    auto stored = std::make_shared<StoredObject>();
    stored->resource = resource;
    stored->resource_version = resource_version;
    json::object& object = value.as_object();
    json::value& metadata = object["metadata"];
    if (!metadata.is_object()) metadata = json::object{};
    metadata.as_object()["resourceVersion"] = std::to_string(resource_version);
    sort_keys(value);
    // Fetched again after sort_keys, because references taken before the reordering may no longer
    // point at the same member.
    const json::object& meta = value.as_object().at("metadata").as_object();
    stored->namespace_name = string_member(meta, "namespace");
    stored->name = string_member(meta, "name");
    stored->labels = labels_of(meta);
    stored->fields = selectable_fields(resource, value);
    stored->json = json::serialize(value);
    // Items in a list of a built-in kind carry no apiVersion or kind, so these kinds get a second
    // text without them.
    if (!resource_info(resource).custom) {
        json::object item = value.as_object();
        item.erase("apiVersion");
        item.erase("kind");
        stored->item_json = json::serialize(item);
    }
    // Must stay last, since `meta` and the serialisation above read from `value`.
    stored->value = std::move(value);
    return stored;
}

ObjectStore::ObjectStore(std::size_t history_limit) : history_limit_(history_limit) {}

ObjectStore::Objects& ObjectStore::objects_of(Resource resource) { return objects_.at(static_cast<std::size_t>(resource)); }
const ObjectStore::Objects& ObjectStore::objects_of(Resource resource) const {
    return objects_.at(static_cast<std::size_t>(resource));
}

// Expects the caller to hold store_mutex_. Delivery under the lock gives each sink its events in
// version order, but a sink must not wait for another thread that needs the store.
void ObjectStore::record(std::string type, ObjectPtr object, ObjectPtr previous) {
    auto event = std::make_shared<ChangeEvent>(
        ChangeEvent{std::move(type), object->resource_version, object->resource, object, std::move(previous)});
    history_.push_back(HistoryRecord{event->type, event->resource_version, object});
    recent_events_.push_back(event);
    // With a limit of 2 and events 5, 6 and 7, event 5 is dropped and compacted_through_ becomes
    // 5. `history_` is not trimmed along with it.
    while (recent_events_.size() > history_limit_) {
        compacted_through_ = recent_events_.front()->resource_version;
        recent_events_.pop_front();
    }
    for (auto& [id, subscriber] : subscribers_)
        if (subscriber.resource == event->resource) subscriber.sink->deliver(event);
}

// `mutation` runs under the lock and gets the current object, or null when there is none, so its
// checks and the write are one atomic step. An error from it leaves the store as it was.
std::expected<ObjectPtr, ApiResponse> ObjectStore::put(Resource resource, const std::string& ns,
                                                       const std::string& name, const Mutation& mutation) {
    std::lock_guard lock(store_mutex_);
    Objects& objects = objects_of(resource);
    auto found = objects.find(Key{ns, name});
    ObjectPtr current = found == objects.end() ? nullptr : found->second;
    auto next = mutation(current);
    if (!next) return std::unexpected(std::move(next.error()));
    // An equal result uses up no version and sends no event; the caller gets the existing object
    // back.
    if (current && *next == current->value) return current;
    // The counter moves only after the object has been built, so an exception while building it
    // leaves no gap in the versions.
    auto stored = StoredObject::make(resource, std::move(*next), resource_version_ + 1);
    ++resource_version_;
    objects[Key{ns, name}] = stored;
    record(current ? "MODIFIED" : "ADDED", stored, current);
    return stored;
}

std::expected<ObjectPtr, ApiResponse> ObjectStore::remove(Resource resource, const std::string& ns,
                                                          const std::string& name, const DeleteCheck& check) {
    std::lock_guard lock(store_mutex_);
    Objects& objects = objects_of(resource);
    auto found = objects.find(Key{ns, name});
    if (found == objects.end()) return std::unexpected(not_found(resource, name));
    if (auto refusal = check(found->second)) return std::unexpected(std::move(*refusal));
    // The deleted object carries the revision of its deletion, as the DELETED event shows it.
    auto stored = StoredObject::make(resource, found->second->value, ++resource_version_);
    // Copied out first, because erasing destroys the map node that `found` refers to.
    ObjectPtr previous = found->second;
    objects.erase(found);
    record("DELETED", stored, std::move(previous));
    return stored;
}

// The returned pointer keeps its object alive and unchanged even if a later write replaces or
// removes it, so it can be read without the lock.
ObjectPtr ObjectStore::get(Resource resource, const std::string& ns, const std::string& name) const {
    std::lock_guard lock(store_mutex_);
    const Objects& objects = objects_of(resource);
    auto found = objects.find(Key{ns, name});
    return found == objects.end() ? nullptr : found->second;
}

ListSnapshot ObjectStore::list(Resource resource, const std::optional<std::string>& ns,
                               const std::optional<std::pair<std::string, std::string>>& start_after) const {
    std::lock_guard lock(store_mutex_);
    const Objects& objects = objects_of(resource);
    ListSnapshot snapshot;
    snapshot.resource_version = resource_version_;
    // Keys sort by namespace and then name. upper_bound starts strictly after the last key served,
    // which need not exist any more, and an empty name sorts before the other names of its
    // namespace.
    auto it = start_after ? objects.upper_bound(*start_after)
                          : (ns ? objects.lower_bound(Key{*ns, ""}) : objects.begin());
    // For namespace "b" and a start key in "a", the iterator could still stand in "a", and the
    // loop below would stop at once with an empty result.
    if (ns && start_after && start_after->first < *ns) it = objects.lower_bound(Key{*ns, ""});
    snapshot.objects.reserve(objects.size());
    for (; it != objects.end(); ++it) {
        if (ns && it->first.first != *ns) break;
        snapshot.objects.push_back(it->second);
    }
    return snapshot;
}

// The replay is collected and the sink registered under one lock, so no change can fall between
// the two or arrive twice.
Subscription ObjectStore::subscribe(Resource resource, std::optional<std::uint64_t> from,
                                    std::shared_ptr<WatchSink> sink) {
    std::lock_guard lock(store_mutex_);
    Subscription subscription;
    // With compacted_through_ at 5, resuming from 4 is refused, as event 5 is gone, while 5 is
    // accepted because only events from 6 on are needed. A refused watch is not registered.
    if (from && *from != 0 && *from < compacted_through_) {
        subscription.expired_message = fmt::format("too old resource version: {} ({})", *from, compacted_through_ + 1);
        return subscription;
    }
    // Without a starting version the current objects are replayed as ADDED events, in key order,
    // each with its own version.
    if (!from || *from == 0) {
        for (const auto& [key, object] : objects_of(resource))
            subscription.replay.push_back(std::make_shared<ChangeEvent>(
                ChangeEvent{"ADDED", object->resource_version, resource, object, nullptr}));
    } else {
        for (const auto& event : recent_events_)
            if (event->resource_version > *from && event->resource == resource) subscription.replay.push_back(event);
    }
    subscription.resource_version = resource_version_;
    subscription.id = next_subscription_++;
    subscribers_.emplace(subscription.id, Subscriber{resource, std::move(sink)});
    return subscription;
}

void ObjectStore::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(store_mutex_);
    subscribers_.erase(id);
}

void ObjectStore::unsubscribe_all() {
    // Lives outside the locked block, so the sinks are released after the mutex is; a sink's
    // destructor may then use the store.
    std::map<std::uint64_t, Subscriber> released;
    {
        std::lock_guard lock(store_mutex_);
        released.swap(subscribers_);
    }
}

// Sent under the lock, so every change up to the bookmark's version has been delivered to this
// sink already. An id that has been unsubscribed is ignored.
void ObjectStore::send_bookmark(std::uint64_t id, Resource resource) {
    std::lock_guard lock(store_mutex_);
    auto found = subscribers_.find(id);
    if (found == subscribers_.end()) return;
    found->second.sink->deliver(
        std::make_shared<ChangeEvent>(ChangeEvent{"BOOKMARK", resource_version_, resource, nullptr, nullptr}));
}

std::optional<std::vector<EventPtr>> ObjectStore::changes_after(Resource resource, std::uint64_t version) const {
    std::lock_guard lock(store_mutex_);
    // No value means that the changes can no longer be told, which differs from an empty list,
    // meaning that nothing changed.
    if (version < compacted_through_) return std::nullopt;
    std::vector<EventPtr> changes;
    // The window is ordered by version: skip what a paged list of many pages would scan again each time.
    auto first = std::upper_bound(recent_events_.begin(), recent_events_.end(), version,
                                  [](std::uint64_t wanted, const EventPtr& event) { return wanted < event->resource_version; });
    for (auto it = first; it != recent_events_.end(); ++it)
        if ((*it)->resource == resource) changes.push_back(*it);
    return changes;
}

std::uint64_t ObjectStore::current_resource_version() const {
    std::lock_guard lock(store_mutex_);
    return resource_version_;
}

std::uint64_t ObjectStore::oldest_resumable_version() const {
    std::lock_guard lock(store_mutex_);
    return compacted_through_;
}

// Running watches and the full history are kept, but a resume from any version below the current
// one is refused afterwards.
void ObjectStore::compact() {
    std::lock_guard lock(store_mutex_);
    recent_events_.clear();
    compacted_through_ = resource_version_;
}

std::vector<ObjectStore::HistoryRecord> ObjectStore::history() const {
    std::lock_guard lock(store_mutex_);
    return history_;
}

// Gives the object a new version but records no event, so subscribers and the history do not learn
// of it. The key comes from the object's own metadata.
void ObjectStore::load(Resource resource, json::value value) {
    std::lock_guard lock(store_mutex_);
    auto stored = StoredObject::make(resource, std::move(value), ++resource_version_);
    objects_of(resource)[Key{stored->namespace_name, stored->name}] = stored;
}

void ObjectStore::restore(Resource resource, json::value value, std::uint64_t resource_version) {
    std::lock_guard lock(store_mutex_);
    auto stored = StoredObject::make(resource, std::move(value), resource_version);
    objects_of(resource)[Key{stored->namespace_name, stored->name}] = stored;
    // Objects may arrive in any order: after versions 7, 12 and 9 the counter stands at 12.
    resource_version_ = std::max(resource_version_, resource_version);
}

// Belongs after the restore calls, since a later one could raise the counter without moving
// compacted_through_. No earlier events are at hand, so watches from older versions are refused.
void ObjectStore::resume(std::uint64_t resource_version, std::vector<HistoryRecord> history) {
    std::lock_guard lock(store_mutex_);
    resource_version_ = std::max(resource_version_, resource_version);
    compacted_through_ = resource_version_;
    recent_events_.clear();
    history_ = std::move(history);
}

}  // namespace testcluster
