// Reaping, as the first process of a container, the orphans that hooks leave behind: the kernel
// makes them the agent's children, and a child that ends and is never waited for stays a zombie
// for good. The reaper must never take an exit status that someone in the agent waits for (a wait
// for any child would): it peeks at an ended child first (WNOWAIT) and reaps it by its ID only when
// it is neither
// - a hook, which its waiter reaps by its ID: hooks are entered in WaitedChildren as they are
//   forked, under the same lock the reaper holds;
// - nor in the agent's own process group, where its other children (a credential plugin's) stay,
//   waited for by whoever started them.
#pragma once

#include <sys/types.h>

#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace agent {

// The hooks that the agent waits for by their IDs. Process-wide, as a process's children are.
class WaitedChildren {
public:
    // Held while a hook is forked and entered, so that a hook that ends at once is never taken for
    // an orphan.
    static std::unique_lock<std::mutex> hold();
    static void enter(pid_t pid, const std::unique_lock<std::mutex>& held);
    // Once its waiter has reaped it.
    static void leave(pid_t pid);
};

enum class ReapResult {
    done,     // no ended child is left that is the reaper's to take
    blocked,  // an ended child that its waiter reaps within moments comes first: look again shortly
};

// Reaps every ended orphan there is now, without blocking.
ReapResult reap_orphans();

// Runs for as long as the agent does when it is process 1, reaping on every SIGCHLD; returns at
// once otherwise (outside a container, the host's init reaps the orphans).
boost::asio::awaitable<void> reap_orphans_as_process_one();

}  // namespace agent
