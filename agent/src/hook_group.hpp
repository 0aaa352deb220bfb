// The record of a running hook's process group, kept in a file while the hook runs, so that an
// agent started after one that was killed mid-hook can end what that one left running before it
// runs a hook again (on a bare host a hook outlives the agent; in a pod it dies with it). The
// record proves its group: the group's ID is its leader's process ID, and the boot it ran in and
// the leader's start time tell that leader from a later process that was given the same ID.
//
// The file holds one line: "<group> <boot ID> <leader's start time in clock ticks after boot>".
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace agent {

// Writes the record of the group that `leader` leads, durably, mode 0600.
std::expected<void, std::string> record_group(const std::filesystem::path& file, pid_t leader);

// When `file` names a group whose leader is still the process recorded there, ends the whole
// group (SIGKILL, then waits until it is gone, bounded) and logs it. Removes the file either way.
void end_recorded_group(const std::filesystem::path& file);

// Removes the record once the hook has ended. A removal that a crash undoes is harmless: the
// group's leader is gone, and so is the proof that would make a later agent act on it.
void forget_group(const std::filesystem::path& file);

}  // namespace agent
