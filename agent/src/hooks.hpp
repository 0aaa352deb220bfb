// Running the administrator's hooks (installer, reboot, health, version command): an executable
// started with the agent's environment plus the NODEOS_* variables of the work, in a process group
// of its own, below the host's root directory when one is given, with none of the agent's open
// files; its output logged line by line, waited for off the event loop. A hook that outlives its
// time limit is killed with its whole group, and the wait ends when the group is gone, even if a
// process that left the group still holds the output open. With a group file, a hook's group is
// on record while it runs, and a group that an earlier, killed agent left running is ended before
// the next hook starts.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace agent {

struct HookCall {
    std::string role;  // "installer", "reboot", ... : names the hook in log lines and reasons
    std::string path;
    std::vector<std::pair<std::string, std::string>> environment;  // set on top of the agent's own
    std::optional<std::chrono::milliseconds> time_limit;
    // The hook's root directory (--host-root), where `path` is looked up; empty: the agent's own.
    std::string root = {};
    // Off for a program the agent asks for a value (the version command), which it may run while
    // idle: its output is the value, and a failure names its last line.
    bool log_output = true;
    // Where the hook's process group is recorded while it runs (hook_group.hpp); none: not recorded.
    std::optional<std::filesystem::path> group_file = {};
};

struct HookOutcome {
    int exit_status = 0;  // 128 + the signal when one ended it
    bool timed_out = false;
    std::string first_line;  // of standard output and error together
    std::string last_line;

    bool succeeded() const { return exit_status == 0 && !timed_out; }
    // "installer exited with status 1: <last line>", "health timed out after 1m"
    std::string failure_text(const HookCall& call) const;
};

// Fails only when the hook could not be started at all.
boost::asio::awaitable<std::expected<HookOutcome, std::string>> run_hook(HookCall call);

}  // namespace agent
