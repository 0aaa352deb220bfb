/*
 * Exercises the object store directly, with no server in front of it. Each test builds its own
 * store, and the constructor argument is how many events the store retains: 100 outlasts what any
 * test here writes, while 2 makes old versions expire. A write hands the store a callback that
 * receives the current object and returns the new value, and the put helper wraps this for node
 * objects. A watch shows up in two places: the replay inside the returned Subscription holds what
 * happened before subscribing, and the sink collects what is delivered afterwards.
 */
#include "object_store.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace testcluster {
namespace {

namespace json = boost::json;

// Keeps delivered events in arrival order. deliver takes the mutex, but the tests read events
// without it right after a put, so they count on delivery being finished by the time put returns.
struct RecordingSink : WatchSink {
    std::mutex events_mutex;
    std::vector<EventPtr> events;
    void deliver(const EventPtr& event) override {
        std::lock_guard lock(events_mutex);
        events.push_back(event);
    }
};

json::value node(const std::string& name, const std::string& state) {
    return json::object{{"metadata", {{"name", name}, {"namespace", "prod"}}}, {"spec", {{"status", state}}}};
}

// Writes a node whose content depends on name and state alone; the callback ignores the current
// object. It captures both arguments by reference, so it must run before this function returns.
ObjectPtr put(ObjectStore& store, const std::string& name, const std::string& state) {
    auto stored = store.put(Resource::NodeInstance, "prod", name,
                            [&](const ObjectPtr&) -> std::expected<json::value, ApiResponse> { return node(name, state); });
    EXPECT_TRUE(stored.has_value());
    return *stored;
}

TEST(ObjectStore, every_change_takes_the_next_global_version) {
    ObjectStore store{100};
    EXPECT_EQ(put(store, "a", "idle")->resource_version, 1u);
    EXPECT_EQ(put(store, "b", "idle")->resource_version, 2u);
    EXPECT_EQ(put(store, "a", "updating")->resource_version, 3u);
    // The callback given to remove can object with a response; an empty optional lets the deletion
    // go ahead. Deleting is a change like any other, so it takes version 4, and the returned
    // object carries that version both as a number and inside its JSON text.
    auto removed = store.remove(Resource::NodeInstance, "prod", "b", [](const ObjectPtr&) { return std::optional<ApiResponse>{}; });
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ((*removed)->resource_version, 4u);
    EXPECT_NE((*removed)->json.find(R"("resourceVersion":"4")"), std::string::npos);
    EXPECT_EQ(store.current_resource_version(), 4u);

    auto history = store.history();
    ASSERT_EQ(history.size(), 4u);
    // Index 0 is the creation of a, 1 that of b, 2 the update of a and 3 the removal of b, so one
    // history runs across all objects in version order.
    EXPECT_EQ(history[0].type, "ADDED");
    EXPECT_EQ(history[2].type, "MODIFIED");
    EXPECT_EQ(history[3].type, "DELETED");
}

TEST(ObjectStore, an_update_to_the_same_content_changes_nothing) {
    ObjectStore store{100};
    ObjectPtr first = put(store, "a", "idle");
    // The callback returns the current value untouched. Such a write succeeds but takes no version
    // and leaves no event: the version stays 1 and the history stays at the one creation.
    auto same = store.put(Resource::NodeInstance, "prod", "a",
                          [&](const ObjectPtr& current) -> std::expected<json::value, ApiResponse> { return current->value; });
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ((*same)->resource_version, first->resource_version);
    EXPECT_EQ(store.history().size(), 1u);
}

TEST(ObjectStore, stored_json_has_sorted_keys_and_its_version) {
    ObjectStore store{100};
    ObjectPtr stored = put(store, "a", "idle");
    // The whole text is compared, so key order and the lack of spaces count. The version is added
    // by the store, as a string and not a number, since node() writes none.
    EXPECT_EQ(stored->json, R"({"metadata":{"name":"a","namespace":"prod","resourceVersion":"1"},"spec":{"status":"idle"}})");
}

TEST(ObjectStore, a_watch_from_a_version_gets_exactly_the_later_events) {
    ObjectStore store{100};
    put(store, "a", "idle");
    put(store, "b", "idle");
    auto sink = std::make_shared<RecordingSink>();
    // Version 1 means that the caller has already seen event 1, so only event 2, the creation of
    // b, is replayed. The update that follows goes to the sink as version 3.
    Subscription subscription = store.subscribe(Resource::NodeInstance, 1, sink);
    ASSERT_FALSE(subscription.expired_message);
    ASSERT_EQ(subscription.replay.size(), 1u);
    EXPECT_EQ(subscription.replay[0]->object->name, "b");
    put(store, "a", "updating");
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0]->type, "MODIFIED");
    // A MODIFIED event also carries the object as it was before the change, here a at version 1.
    EXPECT_EQ(sink->events[0]->previous->resource_version, 1u);
    store.unsubscribe(subscription.id);
    // This is a real change, from updating back to idle, so the unchanged count shows that
    // unsubscribing stopped delivery.
    put(store, "a", "idle");
    EXPECT_EQ(sink->events.size(), 1u);
}

TEST(ObjectStore, a_watch_without_version_replays_the_current_objects_as_added) {
    ObjectStore store{100};
    put(store, "a", "idle");
    put(store, "a", "updating");
    // Without a version the replay is built from the objects as they stand, not from the history.
    // Two events exist for a, yet one ADDED entry comes back, with the object's latest version 2.
    Subscription subscription = store.subscribe(Resource::NodeInstance, std::nullopt, std::make_shared<RecordingSink>());
    ASSERT_EQ(subscription.replay.size(), 1u);
    EXPECT_EQ(subscription.replay[0]->type, "ADDED");
    EXPECT_EQ(subscription.replay[0]->resource_version, 2u);
    EXPECT_TRUE(store.subscribe(Resource::NodeOS, std::nullopt, std::make_shared<RecordingSink>()).replay.empty());
}

// A watch's end-of-replay bookmark carries this version: it must cover the replay and stay below
// every live event.
TEST(ObjectStore, a_subscription_carries_the_version_its_replay_is_complete_to) {
    ObjectStore store{100};
    put(store, "a", "idle");
    put(store, "b", "idle");
    auto sink = std::make_shared<RecordingSink>();
    Subscription subscription = store.subscribe(Resource::NodeInstance, std::nullopt, sink);
    ASSERT_EQ(subscription.replay.size(), 2u);
    // The replay ends with b at version 2, so the subscription reports 2, and c then arrives live
    // as version 3.
    EXPECT_EQ(subscription.resource_version, subscription.replay.back()->resource_version);
    put(store, "c", "idle");
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_GT(sink->events[0]->resource_version, subscription.resource_version);
}

TEST(ObjectStore, versions_before_the_retained_window_are_expired) {
    ObjectStore store{2};
    // The state must alternate: writing the same content twice would take no version, and the loop
    // would not reach 5.
    for (int i = 0; i < 5; ++i) put(store, "a", i % 2 ? "idle" : "updating");  // versions 1..5, keeps 4 and 5
    EXPECT_TRUE(store.subscribe(Resource::NodeInstance, 2, std::make_shared<RecordingSink>()).expired_message);
    // Version 3 is the oldest that still works, because the events after it, 4 and 5, are both
    // kept. Version 2 would also need event 3, which has been dropped.
    auto resumable = store.subscribe(Resource::NodeInstance, 3, std::make_shared<RecordingSink>());
    EXPECT_FALSE(resumable.expired_message);
    EXPECT_EQ(resumable.replay.size(), 2u);

    // Compacting discards the retained events. A watch from 4 would miss event 5 and is expired,
    // while one from 5 misses nothing and stays valid.
    store.compact();
    EXPECT_TRUE(store.subscribe(Resource::NodeInstance, 4, std::make_shared<RecordingSink>()).expired_message);
    EXPECT_FALSE(store.subscribe(Resource::NodeInstance, 5, std::make_shared<RecordingSink>()).expired_message);
}

TEST(ObjectStore, lists_are_ordered_by_namespace_then_name_and_resume_after_a_key) {
    ObjectStore store{100};
    // Objects are stored in reverse order, so a list in insertion order would fail the checks
    // below.
    for (const char* ns : {"b", "a"})
        for (const char* name : {"y", "x"})
            ASSERT_TRUE(store.put(Resource::NodeOS, ns, name, [&](const ObjectPtr&) -> std::expected<json::value, ApiResponse> {
                                 return json::object{{"metadata", {{"name", name}, {"namespace", ns}}}};
                             }).has_value());
    auto names = [](const ListSnapshot& snapshot) {
        std::string out;
        for (const auto& object : snapshot.objects) out += object->namespace_name + "/" + object->name + " ";
        return out;
    };
    EXPECT_EQ(names(store.list(Resource::NodeOS, std::nullopt)), "a/x a/y b/x b/y ");
    EXPECT_EQ(names(store.list(Resource::NodeOS, std::string("b"))), "b/x b/y ");
    // The key is exclusive: listing after a/y begins at b/x, and the position carries over from
    // one namespace to the next. With a namespace given as well, both limits apply.
    EXPECT_EQ(names(store.list(Resource::NodeOS, std::nullopt, std::pair<std::string, std::string>{"a", "y"})), "b/x b/y ");
    EXPECT_EQ(names(store.list(Resource::NodeOS, std::string("b"), std::pair<std::string, std::string>{"b", "x"})), "b/y ");
}

}  // namespace
}  // namespace testcluster
