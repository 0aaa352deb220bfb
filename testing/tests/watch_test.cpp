// Watch semantics: resuming from a resourceVersion, replay, expiry, bookmarks, selectors, timeouts.
#include "test_support.hpp"
#include "testcluster/test_cluster.hpp"

#include <gtest/gtest.h>

namespace testcluster {
namespace {

using namespace test;
constexpr std::string_view nos = "nodeoss";
constexpr std::string_view ni = "nodeinstances";

// The parts of a watch event that the tests compare. The name and the version stay empty when the
// event's object does not carry them, as a bookmark need not have a name.
struct Event {
    std::string type;
    std::string name;
    std::string resource_version;
};

// Waits for one line of the stream and takes it apart. Silence until the timeout throws, which
// fails the test at once, so tests that expect silence call next_line directly.
Event next_event(WatchConnection& watch, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto line = watch.next_line(timeout);
    if (!line) throw TestClusterError("no watch event arrived");
    auto event = parse(*line);
    const auto& object = event.at("object");
    // Metadata and its members are looked up before they are read, because the object in an event
    // is not always a full resource.
    const auto* metadata = object.as_object().if_contains("metadata");
    std::string name = metadata && metadata->as_object().contains("name") ? text_at(*metadata, {"name"}) : "";
    std::string version = metadata && metadata->as_object().contains("resourceVersion") ? text_at(*metadata, {"resourceVersion"}) : "";
    return Event{text_at(event, {"type"}), name, version};
}

// The query is appended after an ampersand even when it is empty, so the server must also accept a
// target that ends in one.
std::string watch_target(std::string_view plural, std::string_view ns, std::string_view query) {
    return collection_path(plural, ns) + "?watch=true&" + std::string(query);
}

// The list is taken after "before" exists, so that object is part of the starting state and only
// the three later writes may arrive. The watch covers all namespaces, which is why changes in "b"
// reach it.
TEST(Watch, from_a_list_version_sees_each_later_change_once_in_order) {
    auto cluster = TestCluster::start();
    cluster.create(nos, "a", nodeos_json("before"));
    std::string listed = text_at(parse(cluster.list(nos, "")), {"metadata", "resourceVersion"});
    auto watch = cluster.watch(watch_target(nos, "", "resourceVersion=" + listed));
    EXPECT_EQ(watch.status(), 200u);
    cluster.create(nos, "b", nodeos_json("web"));
    cluster.patch_merge(nos, "b", "web", R"({"spec":{"concurrent":1}})");
    cluster.remove(nos, "b", "web");
    // All three writes are finished before the first read, so the events must be queued and handed
    // over in the order they happened.
    Event added = next_event(watch);
    Event modified = next_event(watch);
    Event deleted = next_event(watch);
    EXPECT_EQ(added.type, "ADDED");
    EXPECT_EQ(modified.type, "MODIFIED");
    EXPECT_EQ(deleted.type, "DELETED");
    EXPECT_EQ(deleted.name, "web");
    // Versions are compared as numbers, since as text "10" would sort before "9".
    EXPECT_LT(std::stoull(added.resource_version), std::stoull(modified.resource_version));
    EXPECT_LT(std::stoull(modified.resource_version), std::stoull(deleted.resource_version));
    // The deleted object carries the version of its deletion, not that of its last change, so a
    // client can resume from it.
    EXPECT_EQ(deleted.resource_version, cluster.current_resource_version());
    EXPECT_FALSE(watch.next_line(std::chrono::milliseconds(200)));  // "before" is not replayed
}

// All writes come before the watch opens, so both events can only come from the stored history.
// The starting version is that of n1's creation, which is itself left out.
TEST(Watch, resuming_from_an_older_version_replays_only_what_came_after_it) {
    auto cluster = TestCluster::start();
    std::string v1 = metadata_field(cluster.create(ni, "a", node_json("n1")), "resourceVersion");
    cluster.create(ni, "a", node_json("n2"));
    cluster.patch_merge(ni, "a", "n1", R"({"spec":{"status":"updating"}})");
    auto watch = cluster.watch(watch_target(ni, "a", "resourceVersion=" + v1));
    Event first = next_event(watch);
    Event second = next_event(watch);
    EXPECT_EQ(first.type + "/" + first.name, "ADDED/n2");
    EXPECT_EQ(second.type + "/" + second.name, "MODIFIED/n1");
    EXPECT_FALSE(watch.next_line(std::chrono::milliseconds(200)));
}

// A missing version and version 0 mean the same here: begin with what exists now. n2 lives in
// another namespace and must not show up.
TEST(Watch, without_a_version_starts_with_the_current_objects_as_added) {
    auto cluster = TestCluster::start();
    cluster.create(ni, "a", node_json("n1"));
    cluster.create(ni, "b", node_json("n2"));
    for (std::string query : {"", "resourceVersion=0"}) {
        SCOPED_TRACE(query);
        auto watch = cluster.watch(watch_target(ni, "a", query));
        Event event = next_event(watch);
        EXPECT_EQ(event.type + "/" + event.name, "ADDED/n1");
        EXPECT_FALSE(watch.next_line(std::chrono::milliseconds(200)));
    }
}

// The old version is lost in two ways. With a history limit of 2, the create and three patches
// make four changes, of which the first two drop out. In the other case an explicit compaction
// removes them.
TEST(Watch, a_compacted_version_gets_an_expired_error_event) {
    for (bool by_limit : {true, false}) {
        SCOPED_TRACE(by_limit ? "history limit" : "compaction");
        auto cluster = by_limit ? TestCluster::start({.extra_args = {"--history-limit", "2"}}) : TestCluster::start();
        std::string old_version = metadata_field(cluster.create(ni, "a", node_json("n1")), "resourceVersion");
        // The upcount takes the values 1, 2 and 3, because a patch that changes nothing would add
        // no history. Doubled braces are literal ones for fmt.
        for (int i = 0; i < 3; ++i) cluster.patch_merge(ni, "a", "n1", fmt::format(R"({{"spec":{{"upcount":{}}}}})", i + 1));
        if (!by_limit) cluster.compact();
        auto watch = cluster.watch(watch_target(ni, "a", "resourceVersion=" + old_version));
        // The watch itself is accepted; the expiry arrives as an event inside the stream, so a
        // client that looks only at the HTTP status would miss it.
        EXPECT_EQ(watch.status(), 200u);
        auto line = watch.next_line();
        ASSERT_TRUE(line);
        auto event = parse(*line);
        EXPECT_EQ(text_at(event, {"type"}), "ERROR");
        EXPECT_EQ(text_at(event, {"object", "code"}), "410");
        EXPECT_EQ(text_at(event, {"object", "reason"}), "Expired");
        // No line may mean silence or the end of the stream. The two checks that follow settle
        // that it ended, and without an error.
        EXPECT_FALSE(watch.next_line());
        EXPECT_TRUE(watch.ended());
        EXPECT_EQ(watch.end_reason(), "");
        // The current version still resumes.
        auto fresh = cluster.watch(watch_target(ni, "a", "resourceVersion=" + cluster.current_resource_version()));
        EXPECT_FALSE(fresh.next_line(std::chrono::milliseconds(200)));
    }
}

// The watch is on one resource while all writes go to the other, so bookmarks are all that can
// arrive. The short interval keeps the test from waiting a minute.
TEST(Watch, bookmarks_carry_the_advancing_store_version) {
    auto cluster = TestCluster::start({.extra_args = {"--bookmark-interval-ms", "100"}});
    cluster.create(ni, "a", node_json("n1"));
    auto watch = cluster.watch(watch_target(nos, "", "allowWatchBookmarks=true&resourceVersion=" + cluster.current_resource_version()));
    Event first = next_event(watch);
    EXPECT_EQ(first.type, "BOOKMARK");
    EXPECT_EQ(first.resource_version, cluster.current_resource_version());
    // A change of the other resource is not an event of this watch, but the version moves on.
    std::string changed = metadata_field(cluster.create(ni, "a", node_json("n2")), "resourceVersion");
    // A bookmark sent just before the create may still be queued with the older version, so the
    // loop below skips those until the new version appears.
    Event later = next_event(watch);
    while (later.type == "BOOKMARK" && later.resource_version != changed) later = next_event(watch);
    EXPECT_EQ(later.type, "BOOKMARK");
    EXPECT_EQ(later.resource_version, changed);

    // A client that did not ask for bookmarks gets none, though 400 ms would have room for several
    // at one every 100 ms.
    auto without = cluster.watch(watch_target(nos, "", "resourceVersion=" + changed));
    EXPECT_FALSE(without.next_line(std::chrono::milliseconds(400)));
}

// With a timeout of 3 seconds the bookmark is due about 1 second after the start. The bounds of
// 700 and 2500 ms leave room for a slow machine but still exclude one sent at once or only at the
// deadline.
TEST(Watch, a_bookmark_comes_two_seconds_before_the_deadline_even_with_a_minute_between_bookmarks) {
    auto cluster = TestCluster::start();  // the real interval: one a minute
    std::string version = cluster.current_resource_version();
    auto started = std::chrono::steady_clock::now();
    auto watch = cluster.watch(watch_target(nos, "", "allowWatchBookmarks=true&timeoutSeconds=3&resourceVersion=" + version));
    Event bookmark = next_event(watch);
    auto arrived = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(bookmark.type, "BOOKMARK");
    EXPECT_GE(arrived, std::chrono::milliseconds(700));
    EXPECT_LE(arrived, std::chrono::milliseconds(2500));
    // About 2 seconds remain, so a wait of 4 returns because the stream ends and not because the
    // wait runs out.
    EXPECT_FALSE(watch.next_line(std::chrono::seconds(4)));  // no other bookmark before the end
    EXPECT_TRUE(watch.ended());
    EXPECT_EQ(watch.end_reason(), "");
}

// Both parts open the watch after the objects exist, so their events are queued together and get
// packed before the first flush.
TEST(Watch, queued_events_share_a_chunk_and_a_large_event_spans_two) {
    auto cluster = TestCluster::start();
    cluster.create(ni, "a", node_json("n1"));
    cluster.create(ni, "a", node_json("n2"));
    auto small = cluster.watch(watch_target(ni, "a", ""));
    EXPECT_EQ(next_event(small).name, "n1");
    EXPECT_EQ(next_event(small).name, "n2");
    EXPECT_EQ(small.chunks_received(), 1u);

    // An event larger than the server's 2048-byte write buffer, queued after a small one: the
    // first chunk holds the small event and the start of the large one.
    auto large = parse(node_json("z-large"));
    // The note alone takes 4000 bytes, so the event cannot fit into one 2048-byte buffer.
    large.at("metadata").as_object()["annotations"] = boost::json::object{{"note", std::string(4000, 'x')}};
    cluster.create(ni, "a", boost::json::serialize(large));
    // Removing n2 leaves n1 as the only small event ahead of the large one in the replay.
    cluster.remove(ni, "a", "n2");
    auto mixed = cluster.watch(watch_target(ni, "a", ""));
    auto first = mixed.next_line();
    auto second = mixed.next_line();
    ASSERT_TRUE(first && second);
    // The small event must leave room in the first chunk, otherwise the large one would not start
    // there.
    EXPECT_LT(first->size(), 2047u);
    EXPECT_EQ(text_at(parse(*second), {"object", "metadata", "name"}), "z-large");
    // The buffer is filled and sent first, then the rest of the large event goes out as one chunk,
    // however long it is.
    EXPECT_EQ(mixed.chunks_received(), 2u);
}

// The annotation sets this bookmark apart from periodic ones: it tells the client that the
// existing objects have all been sent and that later events are real changes.
TEST(Watch, send_initial_events_ends_the_replay_with_a_marked_bookmark) {
    auto cluster = TestCluster::start();
    cluster.create(nos, "a", nodeos_json("x"));
    auto watch = cluster.watch(watch_target(
        nos, "", "sendInitialEvents=true&allowWatchBookmarks=true&resourceVersionMatch=NotOlderThan&resourceVersion="));
    EXPECT_EQ(next_event(watch).type, "ADDED");
    auto bookmark = parse(*watch.next_line());
    EXPECT_EQ(text_at(bookmark, {"type"}), "BOOKMARK");
    EXPECT_EQ(text_at(bookmark, {"object", "metadata", "annotations", "k8s.io/initial-events-end"}), "true");
}

// For a watch on pool=y, the move from x to y looks like a new object and the move from y to z
// like a deletion, though the object exists throughout. The upcount patch in between is a plain
// change, and the one after the move to z is not seen at all.
TEST(Watch, a_selector_turns_changes_across_its_border_into_added_and_deleted) {
    auto cluster = TestCluster::start();
    cluster.create(ni, "a", node_json("n1", "idle", R"({"pool":"x"})"));
    auto watch = cluster.watch(watch_target(ni, "", "labelSelector=pool%3Dy&resourceVersion=" + cluster.current_resource_version()));
    cluster.patch_merge(ni, "a", "n1", R"({"metadata":{"labels":{"pool":"y"}}})");
    cluster.patch_merge(ni, "a", "n1", R"({"spec":{"upcount":4}})");
    cluster.patch_merge(ni, "a", "n1", R"({"metadata":{"labels":{"pool":"z"}}})");
    cluster.patch_merge(ni, "a", "n1", R"({"spec":{"upcount":5}})");
    EXPECT_EQ(next_event(watch).type, "ADDED");
    EXPECT_EQ(next_event(watch).type, "MODIFIED");
    EXPECT_EQ(next_event(watch).type, "DELETED");
    EXPECT_FALSE(watch.next_line(std::chrono::milliseconds(200)));

    // The namespace filters in the same way: a change in "a" stays hidden from a watch on "b".
    auto by_namespace = cluster.watch(watch_target(ni, "b", "resourceVersion=" + cluster.current_resource_version()));
    cluster.patch_merge(ni, "a", "n1", R"({"spec":{"upcount":6}})");
    EXPECT_FALSE(by_namespace.next_line(std::chrono::milliseconds(200)));
}

// Two watches run side by side, so the timeout of one is also shown to leave the other open.
TEST(Watch, ends_cleanly_at_its_timeout_and_when_watches_are_closed) {
    auto cluster = TestCluster::start();
    auto timed = cluster.watch(watch_target(nos, "", "timeoutSeconds=1&resourceVersion=" + cluster.current_resource_version()));
    auto open = cluster.watch(watch_target(nos, "", "resourceVersion=" + cluster.current_resource_version()));
    // The wait of 4 seconds is longer than the 1-second timeout, so the server has to be the one
    // that ends it.
    EXPECT_FALSE(timed.next_line(std::chrono::seconds(4)));
    EXPECT_TRUE(timed.ended());
    EXPECT_EQ(timed.end_reason(), "");
    // This must be checked before the next call, which closes the remaining watch.
    EXPECT_FALSE(open.ended());
    cluster.close_watches();
    EXPECT_FALSE(open.next_line(std::chrono::seconds(4)));
    EXPECT_TRUE(open.ended());
    EXPECT_EQ(open.end_reason(), "");
}

// A malformed version is refused with an HTTP status before any stream starts, unlike an expired
// one, which gets 200 and an error event.
TEST(Watch, refuses_a_resource_version_that_is_not_a_number) {
    auto cluster = TestCluster::start();
    HttpAnswer answer = cluster.request("GET", watch_target(nos, "", "resourceVersion=abc"));
    EXPECT_EQ(answer.status, 400u);
}

}  // namespace
}  // namespace testcluster
