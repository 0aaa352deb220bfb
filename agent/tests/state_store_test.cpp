/*
 * Checks that a work record survives restarts and torn writes, and that one store at a time owns
 * its folder. Each test opens a StateStore on a folder of its own, then looks at the result both
 * through load() and directly on disk: modes, leftover files, damaged text. An open store holds
 * the folder until it is destroyed, so tests that open it again first let the earlier store go out
 * of scope, unless the refusal is what they check.
 */
#include "state_store.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

namespace agent {
namespace {

namespace fs = std::filesystem;

class StateStoreFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID and the test name keep test programs that run side by side out of each
        // other's folders. Removing the folder first clears what a killed run with the same ID
        // left.
        root_ = fs::temp_directory_path() / ("agent-state-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The mask keeps the permission and set-ID bits and drops the file type, so the result
    // compares directly with 0600. If stat fails, the zeroed struct gives 0.
    static unsigned mode_of(const fs::path& path) {
        struct stat facts {};
        EXPECT_EQ(::stat(path.c_str(), &facts), 0) << path;
        return facts.st_mode & 07777;
    }
    static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

    fs::path root_;
};

WorkRecord sample() {
    WorkRecord record;
    record.uid = "7d9c";
    record.operation = "updating";
    record.version = "2.0";
    record.attempt = 1;
    record.step = Step::Drained;
    record.cordoned_by_us = true;
    record.boot_id = "b-1";
    record.checksum = std::string(64, 'a');
    record.has_image = true;
    return record;
}

TEST_F(StateStoreFolder, keeps_a_record_private_and_reads_it_back_after_a_restart) {
    // A folder made by someone else with a wider mode is narrowed.
    fs::create_directories(root_ / "state");
    fs::permissions(root_ / "state", fs::perms::all);
    {
        // The inner scope ends the store and with it the hold on the folder; without that, the
        // open below would be refused.
        auto store = StateStore::open(root_ / "state");
        ASSERT_TRUE(store) << store.error();
        const auto empty = store->load();
        ASSERT_TRUE(empty) << empty.error();
        // No record yet is a success holding an empty optional, distinct from the error that a
        // damaged record gives.
        EXPECT_FALSE(*empty);
        ASSERT_TRUE(store->save(sample()));
    }
    EXPECT_EQ(mode_of(root_ / "state"), 0700u);
    EXPECT_EQ(mode_of(root_ / "state" / "work.json"), 0600u);
    EXPECT_FALSE(fs::exists(root_ / "state" / "work.json.new")) << "the temporary file is renamed, not left";

    auto reopened = StateStore::open(root_ / "state");
    ASSERT_TRUE(reopened);
    const auto loaded = reopened->load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, sample());
}

TEST_F(StateStoreFolder, a_new_record_replaces_the_old_whole_and_a_crash_before_the_rename_leaves_the_old) {
    auto store = StateStore::open(root_);
    ASSERT_TRUE(store);
    WorkRecord first = sample();
    ASSERT_TRUE(store->save(first));
    // What a crash between writing the temporary file and renaming it leaves behind.
    write(root_ / "work.json.new", "{\"uid\":\"half");
    EXPECT_EQ(**store->load(), first);

    WorkRecord second = first;
    second.step = Step::Staged;
    second.boot_id = "b-2";
    ASSERT_TRUE(store->save(second));
    EXPECT_EQ(**store->load(), second);
    EXPECT_EQ(mode_of(root_ / "work.json"), 0600u);
}

TEST_F(StateStoreFolder, clear_removes_its_own_files_and_nothing_else) {
    auto store = StateStore::open(root_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->save(sample()));
    write(store->image_path(), "image");
    write(store->image_path().string() + ".part", "ima");
    write(root_ / "notes.txt", "someone else's");

    ASSERT_TRUE(store->remove_record());
    EXPECT_FALSE(fs::exists(store->record_path()));
    EXPECT_TRUE(fs::exists(store->image_path())) << "an image is kept for the next attempt";

    ASSERT_TRUE(store->clear());
    EXPECT_FALSE(fs::exists(store->image_path()));
    EXPECT_FALSE(fs::exists(store->image_path().string() + ".part"));
    EXPECT_TRUE(fs::exists(root_ / "notes.txt"));
    const auto after = store->load();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

TEST_F(StateStoreFolder, one_store_at_a_time_holds_the_folder_and_no_program_it_starts_inherits_it) {
    auto first = StateStore::open(root_);
    ASSERT_TRUE(first) << first.error();
    // As main hands it to the runner.
    StateStore kept = std::move(*first);
    // `first` has been moved from but is still in scope, so this also shows that the hold went
    // over to `kept` whole.
    const auto second = StateStore::open(root_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "another nodeos-agent holds " + root_.string());

    // A program started meanwhile (a hook) that outlives the store.
    pid_t program = -1;
    // posix_spawnp takes pointers to non-const char, so the arguments are writable arrays rather
    // than string literals.
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* arguments[] = {sleep_name, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&program, "sleep", nullptr, nullptr, arguments, nullptr), 0);
    { StateStore gone = std::move(kept); }
    // Opened while the program still runs, but checked after it is killed and reaped, so that a
    // failed check leaves no child behind.
    const auto again = StateStore::open(root_);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    EXPECT_TRUE(again) << again.error();
}

TEST_F(StateStoreFolder, a_damaged_record_is_an_error_that_names_the_file) {
    auto store = StateStore::open(root_);
    ASSERT_TRUE(store);
    struct Row {
        const char* name;
        std::string text;
        std::string message;
    };
    // The last row starts from a valid record and swaps the seven letters of "drained" for
    // "flying", so the step is all that is wrong. It relies on sample() encoding to the same text
    // both times, since the position found in one copy is used in the other.
    const std::vector<Row> rows{
        {"not JSON", "{\"uid\":", "the work record is not a JSON object"},
        {"a field missing", R"({"uid":"u"})", "the work record lacks a field or has one of the wrong type"},
        {"an unknown step", encode_record(sample()).replace(encode_record(sample()).find("drained"), 7, "flying"),
         "the work record names an unknown step 'flying'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write(store->record_path(), row.text);
        const auto loaded = store->load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), store->record_path().string() + ": " + row.message);
    }
}

}  // namespace
}  // namespace agent
