// Hooks as processes: a hook past its time limit ends with its whole group, even when a process
// that left the group holds its output; a hook group that a killed agent left running is ended
// before the next hook, and only when the record proves it; and without close_range a hook still
// gets none of the agent's descriptors.
#include "hooks.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/capture_sink.hpp"
#include "process_group.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one hook to its end on a loop of its own, so a test can call the coroutine like a plain
// function. The call is held by value and outlives the loop.
std::expected<HookOutcome, std::string> run_now(HookCall call) {
    boost::asio::io_context loop;
    std::optional<std::expected<HookOutcome, std::string>> result;
    boost::asio::co_spawn(loop, run_hook(std::move(call)), [&](std::exception_ptr fault, auto outcome) {
        // Thrown from the completion handler, the exception leaves loop.run() and reaches the
        // test.
        if (fault) std::rethrow_exception(fault);
        result = std::move(outcome);
    });
    loop.run();
    // Filled by now: run() returns only when no work is left, which is after the handler has
    // stored the outcome.
    return *result;
}

// A file that cannot be opened reads as empty text; alive() relies on this for a process that is
// gone.
std::string read_file(const fs::path& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Alive: there, and not a zombie that only waits to be reaped.
bool alive(pid_t pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // The process name stands in parentheses and may itself contain ')' or spaces, so the search
    // is for the last one.
    const auto name_end = stat.rfind(')');
    // The state letter comes two characters after the name: in "42 (sleep) Z 1" the ')' is at
    // index 9 and the Z at 11.
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

// A missing or empty file gives -1 and text that is no number gives 0, so callers accept only a
// PID above 1.
pid_t pid_in(const fs::path& file) {
    std::ifstream stream(file);
    pid_t pid = -1;
    stream >> pid;
    return pid;
}

bool wait_for(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

// Gives each test an empty folder and a cleared log, and afterwards kills the processes the test
// has registered.
class Hooks : public ::testing::Test {
protected:
    void SetUp() override {
        // The PID keeps test runs at the same time apart, the test name keeps the tests of one run
        // apart.
        dir_ = fs::temp_directory_path() / fmt::format("agent-hooks-{}-{}", ::getpid(),
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        capture_.clear();
    }
    void TearDown() override {
        for (const pid_t pid : to_kill_) {
            // kill() takes 0 as the caller's own group and -1 as every process it may signal, so a
            // PID that could not be read must not get through.
            if (pid > 1) ::kill(pid, SIGKILL);
        }
        fs::remove_all(dir_);
    }

    // An executable script below the test's folder; DIR in `body` stands for that folder.
    std::string script(const std::string& name, std::string body) {
        for (std::size_t at; (at = body.find("DIR")) != std::string::npos;) body.replace(at, 3, dir_.string());
        const fs::path path = dir_ / name;
        // The temporary stream closes here, before the script is run; Linux refuses to execute a
        // file that is still open for writing (ETXTBSY).
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    std::vector<std::string> warnings() const {
        std::vector<std::string> found;
        for (const std::string& line : capture_.lines()) {
            if (line.find("WARN") != std::string::npos) found.push_back(line);
        }
        return found;
    }

    logging::CaptureSink& capture_ = logging::install_capture_sink();
    fs::path dir_;
    // Register a PID before the first ASSERT that can end the test, or the process is left
    // sleeping.
    std::vector<pid_t> to_kill_;
};

TEST_F(Hooks, a_hook_past_its_time_limit_ends_with_its_group_though_an_escaped_child_holds_its_output) {
    // A shell without job control keeps its background jobs in its own group, so the member falls
    // with the leader. setsid moves the third sleep to a new session, out of reach of a signal to
    // the group, yet it still holds the hook's output open. Waiting for the end of that output
    // would take the full 60 seconds.
    const std::string installer = script("install", R"(echo $$ > DIR/leader
sleep 60 &
echo $! > DIR/member
setsid sleep 60 &
echo $! > DIR/escaped
echo staging
sleep 60
)");
    const HookCall call{"installer", installer, {}, 2s};
    const auto outcome = run_now(call);
    const pid_t leader = pid_in(dir_ / "leader");
    const pid_t member = pid_in(dir_ / "member");
    const pid_t escaped = pid_in(dir_ / "escaped");
    to_kill_.push_back(escaped);

    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(leader > 1 && member > 1 && escaped > 1) << "the installer did not get as far as its last sleep";
    EXPECT_TRUE(outcome->timed_out);
    // Follows the shell's convention for death by a signal: 128 + 9 = 137.
    EXPECT_EQ(outcome->exit_status, 128 + SIGKILL);
    EXPECT_EQ(outcome->failure_text(call), "installer timed out after 2s: staging");
    EXPECT_FALSE(alive(leader));
    EXPECT_FALSE(alive(member));
}

TEST_F(Hooks, a_group_that_a_killed_agent_left_running_is_ended_before_the_next_hook) {
    const fs::path group_file = dir_ / "hook-group";
    // Renaming is the last step before the sleep, so once the file "leader" exists both PID files
    // are complete.
    HookCall first{"installer", script("install", "echo $$ > DIR/leader.new\nsleep 60 &\necho $! > DIR/member\n"
                                                  "mv DIR/leader.new DIR/leader\nsleep 60\n"), {}, std::nullopt};
    first.group_file = group_file;
    const pid_t earlier_agent = ::fork();
    ASSERT_GE(earlier_agent, 0);
    // The child plays the earlier agent. Its hook has no time limit, so it is still waiting when
    // SIGKILL takes away any chance to clean up.
    if (earlier_agent == 0) {
        (void)run_now(first);
        ::_exit(0);
    }
    ASSERT_TRUE(wait_for(10s, [&] { return fs::exists(dir_ / "leader"); }));
    ::kill(earlier_agent, SIGKILL);
    ::waitpid(earlier_agent, nullptr, 0);
    const pid_t leader = pid_in(dir_ / "leader");
    const pid_t member = pid_in(dir_ / "member");
    to_kill_.insert(to_kill_.end(), {leader, member});
    ASSERT_TRUE(alive(leader) && alive(member)) << "the hook outlives the agent, as on a bare host";
    ASSERT_TRUE(fs::exists(group_file));

    // A different script with the same group file: the file alone links this hook to the one left
    // behind.
    HookCall next{"installer", script("again", "exit 0\n"), {}, std::nullopt};
    next.group_file = group_file;
    const auto outcome = run_now(next);

    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->succeeded());
    EXPECT_FALSE(alive(leader));
    EXPECT_FALSE(alive(member));
    ASSERT_EQ(warnings().size(), 1u);
    // The group's number is the leader's PID, since a hook leads a group of its own.
    EXPECT_NE(warnings()[0].find(fmt::format(
                  "ended the process group {} of a hook that an earlier agent left running", leader)),
              std::string::npos)
        << warnings()[0];
    EXPECT_FALSE(fs::exists(group_file)) << "removed once the hook has ended";
}

// A record holds the group, the boot ID and the start time of the group's leader. PIDs are used
// again, so the number alone does not prove that the group is still the hook's.
TEST_F(Hooks, a_record_that_does_not_prove_its_group_is_dropped_and_nothing_is_killed) {
    // A process that leads a group of its own, as a hook does.
    const pid_t bystander = ::fork();
    ASSERT_GE(bystander, 0);
    if (bystander == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    ::setpgid(bystander, bystander);
    to_kill_.push_back(bystander);
    ASSERT_TRUE(wait_for(5s, [&] { return process_start_time(bystander).has_value(); }));
    const std::string boot = current_boot_id();
    const unsigned long long start = *process_start_time(bystander);
    // Falls back to 0 when the leader of the test's own group cannot be read.
    const unsigned long long own_start = process_start_time(::getpgrp()).value_or(0);
    struct Row {
        const char* name;
        std::string record;
    };
    // The first two rows are wrong in a single field. The rows for the own group and process 1
    // carry the real boot ID and, where it can be read, the real start time, so a match of those
    // fields must not be enough.
    const std::vector<Row> rows{
        {"another boot", fmt::format("{} 00000000-0000-0000-0000-000000000000 {}\n", bystander, start)},
        {"another process under the same ID", fmt::format("{} {} {}\n", bystander, boot, start + 1)},
        {"the agent's own group", fmt::format("{} {} {}\n", ::getpgrp(), boot, own_start)},
        {"process 1", fmt::format("1 {} {}\n", boot, process_start_time(1).value_or(0))},
        {"not a record", "half a line"},
    };
    const std::string quick = script("quick", "exit 0\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture_.clear();
        const fs::path group_file = dir_ / "hook-group";
        // Written anew for each row, because the run before has removed the file.
        std::ofstream(group_file) << row.record;
        HookCall call{"health", quick, {}, std::nullopt};
        call.group_file = group_file;
        const auto outcome = run_now(call);
        ASSERT_TRUE(outcome && outcome->succeeded());
        EXPECT_TRUE(alive(bystander));
        EXPECT_TRUE(warnings().empty()) << warnings().front();
        EXPECT_FALSE(fs::exists(group_file));
    }
}

// close_range answers ENOSYS, as on kernels before 5.9.
bool refuse_close_range() {
    // Loads the system call number and compares it: on a match the next instruction answers
    // ENOSYS, otherwise one instruction is skipped and the call is allowed.
    sock_filter filter[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<std::uint32_t>(SYS_close_range)},
        {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | ENOSYS},
        {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without this flag the kernel lets only a privileged process install a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return false;
    // Proves that the filter works; where the call still succeeds it returns 0 and this gives
    // false.
    return ::close_range(100, 100, 0) != 0 && errno == ENOSYS;
}

TEST_F(Hooks, without_close_range_a_hook_still_gets_none_of_the_agents_descriptors) {
    const std::string probe = script("probe", "if [ -e /proc/$$/fd/40 ]; then echo inherited; else echo closed; fi\n");
    const pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    // In a child, because a seccomp filter can never be removed and would stay with the whole test
    // process. The child reports through its exit status, as GoogleTest results recorded here
    // would not reach the parent.
    if (agent == 0) {
        // A descriptor that is not closed on exec, the kind only the child's own closing stops.
        ::dup2(::open("/dev/null", O_RDONLY), 40);
        if (!refuse_close_range()) ::_exit(2);
        const auto outcome = run_now(HookCall{"probe", probe, {}, 10s});
        ::_exit(!outcome ? 3 : outcome->first_line == "closed" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(agent, &status, 0), agent);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not make close_range fail here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the hook inherited descriptor 40; 3: the hook did not start";
}

}  // namespace
}  // namespace agent
