/*
 * Drives WatchMachine by hand, without a network. `next_command` says what to send, a list or a
 * watch, and the test feeds back the answer through `on_list_page`, `on_watch_opened` or
 * `on_stream_item`. Each answer returns a WatchStep with the objects to reconcile and a possible
 * failure, and may change the ObjectCache that the machine was given. The resume point ties the
 * tests together: it is the resource version the next watch starts from, set by the list and moved
 * by events.
 */
#include "watch_machine.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "logging/capture_sink.hpp"

namespace controller_loop {
namespace {

using namespace testing;

// Keeps the order of the requests. Each object must have a name, as it is read without a check.
std::vector<std::string> names(const WatchStep& step) {
    std::vector<std::string> out;
    for (const SharedNodeOS& object : step.requests) out.push_back(*object->metadata.name);
    return out;
}

// False for a step without a failure as well as for one with another kind of failure.
template <class Kind>
bool failed_with(const WatchStep& step) {
    return step.failure && std::holds_alternative<Kind>(*step.failure);
}

// A machine that has listed `web` at version 10 and is watching from there.
class WatchingMachine : public ::testing::Test {
protected:
    void SetUp() override { start_watching(); }

    // Apart from SetUp so that tests with several rows can begin each row from a new cache and
    // machine.
    void start_watching() {
        // Drops lines logged by an earlier row, so that a test can count the warnings of its own
        // step.
        logging::install_capture_sink().clear();
        cache_storage = std::make_unique<ObjectCache>();
        machine_storage = std::make_unique<WatchMachine>(*cache_storage);
        // The command is the list request; it is taken but not looked at, because the page below
        // is the answer to it.
        machine().next_command();
        machine().on_list_page(page({nodeos("web")}, "10"));
        ASSERT_TRUE(std::holds_alternative<OpenWatch>(machine().next_command()));
        machine().on_watch_opened({});
        ASSERT_EQ(machine().phase(), WatchMachine::Phase::Watching);
    }

    ObjectCache& cache() { return *cache_storage; }
    WatchMachine& machine() { return *machine_storage; }

    // Wraps the event as an item that was read successfully; a stream failure is passed to the
    // machine directly.
    WatchStep event(NodeOSEvent value) { return machine().on_stream_item(StreamItem(std::move(value))); }

    // Ends the stream to make the machine ask for a new watch, then reads the version from that
    // command. It changes the machine, so it belongs at the end of a test. If the machine wants a
    // list instead, std::get throws and the test fails.
    std::string resume_point_of_next_watch() {
        machine().on_stream_item(std::nullopt);
        auto command = machine().next_command();
        return std::get<OpenWatch>(command).resource_version;
    }

    std::unique_ptr<ObjectCache> cache_storage;
    // Declared after the cache it refers to, so it is destroyed first.
    std::unique_ptr<WatchMachine> machine_storage;
};

TEST(WatchMachineList, pages_are_requested_with_their_token_and_replace_the_cache_only_when_complete) {
    ObjectCache cache;
    // Stands for content from before the list, to show when old objects leave.
    cache.store(std::make_shared<const crd::NodeOS>(nodeos("gone")));
    WatchMachine machine(cache);

    auto first = machine.next_command();
    EXPECT_FALSE(std::get<SendList>(first).continue_token);
    WatchStep step = machine.on_list_page(page({nodeos("a"), nodeos("b")}, "5", "token-1"));
    // Objects of a page are requested at once, although the cache takes them over only with the
    // last page.
    EXPECT_EQ(names(step), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(step.list_completed);
    EXPECT_FALSE(cache.ready());
    EXPECT_TRUE(cache.find(NodeOSRef::of(nodeos("gone")))) << "the old content stays while the list runs";
    EXPECT_EQ(std::get<SendList>(machine.next_command()).continue_token, "token-1");

    // An empty continue token counts as none: this is the last page.
    step = machine.on_list_page(page({nodeos("c")}, "7", ""));
    // Only the objects of this page; a and b were requested with the first one.
    EXPECT_EQ(names(step), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(step.list_completed);
    EXPECT_TRUE(cache.ready());
    // Counts a, b and c, so the first page was kept until the list was complete.
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.find(NodeOSRef::of(nodeos("gone")))) << "left with the completed list, without a request";
    // The version of the last page counts, 7 and not the 5 of the first.
    EXPECT_EQ(std::get<OpenWatch>(machine.next_command()).resource_version, "7");
}

TEST(WatchMachineList, a_failed_page_restarts_the_whole_list_and_forgets_the_pages_before_it) {
    struct Row {
        const char* name;
        std::expected<NodeOSList, ClusterFailure> answer;
        bool is_list_failed;
        std::vector<std::string> warnings;
    };
    std::vector<Row> rows;
    rows.push_back({"request error", std::unexpected(transport_failure()), true, {}});
    rows.push_back({"403 refusal", std::unexpected(api_failure(403)), true,
                    {"WARN nodeos::watcher: watch list error with 403: Api(ErrorResponse { code: 403 })"}});
    // Without a token there is no next page, and without a version no watch can start, so the
    // answer is useless. An empty string counts as missing, as the next row shows.
    rows.push_back({"neither version nor token", page({nodeos("x")}, std::nullopt), false, {}});
    rows.push_back({"empty version and token", page({nodeos("x")}, "", ""), false, {}});
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        logging::CaptureSink& sink = logging::install_capture_sink();
        sink.clear();
        ObjectCache cache;
        WatchMachine machine(cache);
        machine.next_command();
        // Leaves a list half done, with one page collected and a second one asked for; the row's
        // answer then takes the place of that second page.
        machine.on_list_page(page({nodeos("half")}, "3", "token"));
        machine.next_command();

        WatchStep step = machine.on_list_page(std::move(row.answer));
        EXPECT_TRUE(step.requests.empty());
        EXPECT_EQ(row.is_list_failed ? failed_with<ListFailed>(step) : failed_with<MissingResourceVersion>(step), true);
        EXPECT_EQ(machine.phase(), WatchMachine::Phase::Relist);
        std::vector<std::string> warnings;
        // Cuts off what stands before the level, which varies from run to run. A line without WARN
        // makes substr throw, so an unexpected log line of another level fails the test too.
        for (const std::string& line : sink.lines()) warnings.push_back(line.substr(line.find("WARN")));
        for (std::string& line : warnings) line.pop_back();  // newline
        EXPECT_EQ(warnings, row.warnings);

        // No token means the list starts again from its first page, not from the one that failed.
        EXPECT_FALSE(std::get<SendList>(machine.next_command()).continue_token);
        machine.on_list_page(page({nodeos("whole")}, "9"));
        // A size of 2 would mean that `half` from the broken list had been kept.
        EXPECT_EQ(cache.size(), 1u);
        EXPECT_TRUE(cache.find(NodeOSRef::of(nodeos("whole"))));
    }
}

TEST(WatchMachineList, a_watch_that_cannot_be_sent_is_retried_from_the_same_version) {
    ObjectCache cache;
    WatchMachine machine(cache);
    machine.next_command();
    machine.on_list_page(page({}, "42"));
    EXPECT_TRUE(cache.ready()) << "an empty cluster is a complete list";
    // Takes the command to open the watch, which the failure below answers.
    machine.next_command();
    WatchStep step = machine.on_watch_opened(std::unexpected(transport_failure()));
    EXPECT_TRUE(failed_with<WatchOpenFailed>(step));
    // The failed opening does not cost the list: the machine asks for a watch from 42 again.
    EXPECT_EQ(std::get<OpenWatch>(machine.next_command()).resource_version, "42");
}

TEST_F(WatchingMachine, added_and_modified_objects_are_stored_requested_and_move_the_resume_point) {
    WatchStep added = event(crd::Added<crd::NodeOS>{nodeos("api", "prod", "11")});
    WatchStep modified = event(crd::Modified<crd::NodeOS>{nodeos("web", "default", "12")});
    EXPECT_EQ(names(added), (std::vector<std::string>{"api"}));
    EXPECT_EQ(names(modified), (std::vector<std::string>{"web"}));
    EXPECT_FALSE(added.failure || modified.failure);
    // The listed copy of web was replaced by the one from the event.
    EXPECT_EQ(cache().find(NodeOSRef::of(nodeos("web")))->metadata.resource_version, "12");
    EXPECT_TRUE(cache().find(NodeOSRef::of(nodeos("api", "prod"))));
    // The list set 10, and the events moved it to 11 and then 12.
    EXPECT_EQ(resume_point_of_next_watch(), "12");
}

TEST_F(WatchingMachine, deleted_objects_leave_the_cache_and_bookmarks_only_move_the_resume_point) {
    WatchStep deleted = event(crd::Deleted<crd::NodeOS>{nodeos("web", "default", "13")});
    // A deletion is no reason to reconcile, so nothing is requested.
    EXPECT_TRUE(deleted.requests.empty());
    EXPECT_FALSE(cache().find(NodeOSRef::of(nodeos("web"))));
    // A bookmark carries a version but no object, so there is nothing to store or request.
    WatchStep bookmark = event(crd::Bookmark{"20", {}});
    EXPECT_TRUE(bookmark.requests.empty() && !bookmark.failure);
    EXPECT_EQ(resume_point_of_next_watch(), "20");
}

TEST_F(WatchingMachine, event_objects_without_a_resource_version_force_a_new_list) {
    // Covers a missing and an empty version, and a deletion, which needs a version just as the
    // other events do.
    const NodeOSEvent events[] = {
        crd::Added<crd::NodeOS>{nodeos("a", "default", std::nullopt)},
        crd::Modified<crd::NodeOS>{nodeos("a", "default", "")},
        crd::Deleted<crd::NodeOS>{nodeos("web", "default", std::nullopt)},
    };
    for (const NodeOSEvent& value : events) {
        SCOPED_TRACE(value.index());
        // The event before left the machine waiting for a new list, so each one needs a machine
        // that is watching again.
        start_watching();
        WatchStep step = event(value);
        EXPECT_TRUE(failed_with<MissingResourceVersion>(step));
        EXPECT_TRUE(step.requests.empty());
        EXPECT_EQ(machine().phase(), WatchMachine::Phase::Relist);
        // This holds for the third event too, which deletes web: without a version it is not
        // applied.
        EXPECT_TRUE(cache().find(NodeOSRef::of(nodeos("web")))) << "the cache keeps its content";
    }
}

// The code decides what comes next, whether it arrives in an ERROR event or as a failed read: 410
// means the version is too old to resume from and forces a list, while the other rows read on from
// the same version. Only the 403 rows log a warning.
TEST_F(WatchingMachine, failures_in_the_stream_keep_or_give_up_the_resume_point_by_their_code) {
    struct Row {
        const char* name;
        StreamItem item;
        bool is_error_event;
        WatchMachine::Phase next;
        std::string warning;
    };
    auto status = [](std::uint16_t code) { return crd::ErrorEvent{crd::ErrorStatus{"Failure", "m", "r", code}}; };
    std::vector<Row> rows;
    rows.push_back({"ERROR 410 relists", NodeOSEvent(status(410)), true, WatchMachine::Phase::Relist, ""});
    rows.push_back({"ERROR 500 reads on", NodeOSEvent(status(500)), true, WatchMachine::Phase::Watching, ""});
    rows.push_back({"ERROR 403 warns and reads on", NodeOSEvent(status(403)), true, WatchMachine::Phase::Watching,
                    "watcher watchevent error 403: " + crd::debug_text(status(403).status)});
    // This failure has no code at all, and the stream goes on.
    rows.push_back({"undecodable line reads on", std::unexpected(ClusterFailure{std::nullopt, "Decode(...)"}),
                    false, WatchMachine::Phase::Watching, ""});
    rows.push_back({"watch refused with 403", std::unexpected(api_failure(403)), false,
                    WatchMachine::Phase::Watching, "watcher error 403: Api(ErrorResponse { code: 403 })"});
    rows.push_back({"watch refused with 410 relists", std::unexpected(api_failure(410)), false,
                    WatchMachine::Phase::Relist, ""});
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        start_watching();
        WatchStep step = machine().on_stream_item(std::move(row.item));
        EXPECT_TRUE(row.is_error_event ? failed_with<ErrorEvent>(step) : failed_with<StreamFailed>(step));
        EXPECT_EQ(machine().phase(), row.next);
        // Installing again returns the same sink with its lines kept, so this reads what the step
        // above logged.
        auto lines = logging::install_capture_sink().lines();
        if (row.warning.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(" WARN nodeos::watcher: " + row.warning + "\n"), std::string::npos) << lines[0];
        }
        if (row.next == WatchMachine::Phase::Watching) {
            // Still the version of the list: a failed item does not move the resume point.
            EXPECT_EQ(resume_point_of_next_watch(), "10");
        }
        if (row.next == WatchMachine::Phase::Relist) {
            // The new list starts from its first page.
            EXPECT_FALSE(std::get<SendList>(machine().next_command()).continue_token);
            EXPECT_TRUE(cache().ready()) << "the ready flag is never cleared";
        }
    }
}

TEST_F(WatchingMachine, a_closed_stream_is_reopened_from_the_resume_point_without_a_list_or_a_failure) {
    // An item of std::nullopt is the normal end of a stream, so it reports no failure.
    WatchStep closed = machine().on_stream_item(std::nullopt);
    EXPECT_FALSE(closed.failure);
    EXPECT_EQ(std::get<OpenWatch>(machine().next_command()).resource_version, "10");
}

}  // namespace
}  // namespace controller_loop
