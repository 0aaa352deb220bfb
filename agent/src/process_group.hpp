// Facts about processes read from /proc, and ending a whole process group: what the agent needs to
// tell that a process it recorded is still the one it started (a process ID alone may since have
// gone to another process), and to be sure that a group it killed is gone rather than only sent a
// signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace agent {

// The first line of a boot-ID file, without its line end; empty when it cannot be read.
std::string read_boot_id(const std::filesystem::path& file);
// The kernel's boot ID, the same in every namespace; empty when it cannot be read.
std::string current_boot_id();

// When the process started, in clock ticks after the boot (field 22 of /proc/PID/stat); none when
// there is no such process.
std::optional<unsigned long long> process_start_time(pid_t pid);

// Whether any process of the group is alive; one that has ended but is not yet reaped is not.
bool group_has_live_members(pid_t group);

// Sends SIGKILL to the whole group and waits until no member is alive, at most `limit`. False when
// some member still lives then, or when `group` cannot name a process group of hooks (0, 1, or the
// agent's own group, which a damaged record must never make it kill).
bool end_group(pid_t group, std::chrono::milliseconds limit);

}  // namespace agent
