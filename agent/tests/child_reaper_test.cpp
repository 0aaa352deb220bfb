// Reaping orphans: only ended children that nobody waits for are reaped, not a hook that its waiter
// has yet to reap nor a child of the agent's own group; and the agent as process 1 of a PID
// namespace of its own, as in a container, reaps the orphans of a hook while the hook's exit status
// and the status of a child of its own group reach their waiters.
#include "child_reaper.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "hooks.hpp"

namespace agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child that ends at once with `status`, in a group of its own unless `own_group`.
pid_t ended_child(int status, bool own_group) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!own_group) ::setpgid(0, 0);
        ::_exit(status);
    }
    if (!own_group) ::setpgid(pid, pid);
    siginfo_t ended{};
    ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
    return pid;
}

int status_of(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(ChildReaper, reaps_an_ended_child_only_when_nobody_waits_for_it) {
    const pid_t orphan = ended_child(3, false);
    auto held = WaitedChildren::hold();
    const pid_t hook = ended_child(7, false);
    WaitedChildren::enter(hook, held);
    held.unlock();

    EXPECT_EQ(reap_orphans(), ReapResult::blocked) << "the hook's waiter reaps it";
    EXPECT_EQ(status_of(orphan), -1) << "reaped";
    EXPECT_EQ(status_of(hook), 7);
    WaitedChildren::leave(hook);

    const pid_t plugin = ended_child(5, true);
    EXPECT_EQ(reap_orphans(), ReapResult::blocked) << "whoever started it waits for it";
    EXPECT_EQ(status_of(plugin), 5);
    EXPECT_EQ(reap_orphans(), ReapResult::done);
}

enum Verdict : int {
    all_well = 0,
    hook_status_lost = 1,
    own_child_taken = 2,
    orphans_left = 3,
    no_namespace = 77,
};

asio::awaitable<void> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

// Orphans of the hook end while it runs and after it; then a child of the agent's own group ends
// and is waited for by its own waiter, as a credential plugin's is.
asio::awaitable<void> scenario(std::string hook, Verdict& verdict, asio::io_context& loop) {
    // A named call: GCC 12 destroys a temporary argument of a coroutine in a co_await twice.
    const HookCall call{"installer", hook, {}, 10s};
    const auto outcome = co_await run_hook(call);
    const bool hook_status_kept = outcome && outcome->exit_status == 7;
    co_await pause(500ms);
    const pid_t own = ::fork();
    if (own == 0) ::_exit(5);
    co_await pause(300ms);
    int status = 0;
    const bool own_status_kept = ::waitpid(own, &status, 0) == own && WIFEXITED(status) && WEXITSTATUS(status) == 5;
    // Every orphan ends within a second; one that is never reaped keeps the answer from ECHILD.
    // Only a peek: the test must not reap them itself.
    bool none_left = false;
    for (int round = 0; round < 200 && !none_left; ++round) {
        siginfo_t ended{};
        none_left = ::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
        co_await pause(50ms);
    }
    verdict = !hook_status_kept ? hook_status_lost : !own_status_kept ? own_child_taken : !none_left ? orphans_left : all_well;
    loop.stop();
}

[[noreturn]] void be_process_one(const std::string& hook) {
    asio::io_context loop;
    Verdict verdict = orphans_left;
    asio::co_spawn(loop, reap_orphans_as_process_one(), asio::detached);
    asio::co_spawn(loop, scenario(hook, verdict, loop), asio::detached);
    loop.run();
    ::_exit(verdict);
}

TEST(ChildReaper, as_process_one_it_reaps_the_orphans_of_hooks_and_nothing_that_is_waited_for) {
    const fs::path dir = fs::temp_directory_path() / ("agent-reaper-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path hook = dir / "install";
    // Each subshell ends at once, so its sleep is an orphan of process 1 while the hook runs.
    std::ofstream(hook) << "#!/bin/sh\nfor delay in 0.1 0.2 0.3 0.6; do ( sleep $delay & ); done\nsleep 0.4\nexit 7\n";
    fs::permissions(hook, fs::perms::owner_all);

    const pid_t outside = ::fork();
    ASSERT_GE(outside, 0);
    if (outside == 0) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(no_namespace);
        const pid_t first = ::fork();
        if (first == 0) be_process_one(hook.string());
        int status = 0;
        ::waitpid(first, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outside, &status, 0), outside);
    fs::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == no_namespace) GTEST_SKIP() << "no PID namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), all_well) << "1: the hook's exit status was lost; 2: the own group's child was "
                                                "taken; 3: orphans were left unreaped; 100+: signal";
}

}  // namespace
}  // namespace agent
