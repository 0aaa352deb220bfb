#include "child_reaper.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log_target.hpp"
#include "logging/logger.hpp"

namespace agent {
namespace {

namespace asio = boost::asio;

struct Registry {
    std::mutex waited_pids;
    std::set<pid_t> pids;
};

Registry& registry() {
    static Registry children;
    return children;
}

// Asio installs its handler without SA_RESTART; a SIGCHLD must not interrupt the blocking calls of
// the agent's other threads (a hook's wait, a hash).
void restart_calls_on_sigchld() {
    struct sigaction installed {};
    if (::sigaction(SIGCHLD, nullptr, &installed) != 0) return;
    installed.sa_flags |= SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &installed, nullptr);
}

}  // namespace

std::unique_lock<std::mutex> WaitedChildren::hold() { return std::unique_lock(registry().waited_pids); }

void WaitedChildren::enter(pid_t pid, const std::unique_lock<std::mutex>&) { registry().pids.insert(pid); }

void WaitedChildren::leave(pid_t pid) {
    std::lock_guard held(registry().waited_pids);
    registry().pids.erase(pid);
}

ReapResult reap_orphans() {
    const pid_t own_group = ::getpgrp();
    std::lock_guard held(registry().waited_pids);
    while (true) {
        siginfo_t ended{};
        if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return ReapResult::done;  // ECHILD: no child at all
        }
        if (ended.si_pid == 0) return ReapResult::done;
        if (registry().pids.contains(ended.si_pid) || ::getpgid(ended.si_pid) == own_group) return ReapResult::blocked;
        int status = 0;
        ::waitpid(ended.si_pid, &status, WNOHANG);
    }
}

asio::awaitable<void> reap_orphans_as_process_one() {
    if (::getpid() != 1) co_return;
    const auto executor = co_await asio::this_coro::executor;
    asio::signal_set child_ended(executor, SIGCHLD);
    restart_calls_on_sigchld();
    asio::steady_timer pause(executor);
    logging::info(log_target, "running as process 1: reaping the orphans of hooks");
    // Orphans that ended before the signal handler was there.
    reap_orphans();
    while (true) {
        const auto [error, signal_number] = co_await child_ended.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        // The child in the way is reaped by its own waiter within moments; no further SIGCHLD may
        // come for the orphans behind it.
        while (reap_orphans() == ReapResult::blocked) {
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

}  // namespace agent
