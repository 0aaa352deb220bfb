// Running the project's programs (and kubectl) from tests: a child in a process group of its own
// whose standard output and error are read as they come, with deadlines, so a test can wait for a
// line, stop the child, and check that nothing of the group is left running.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace ship_test {

class ChildProcess {
public:
    // Starts argv[0] (a path, or a name looked up in PATH) with the current environment, where
    // each variable of `extra_environment` ("NAME=value") replaces the inherited one; throws
    // std::runtime_error when it cannot be started.
    ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_environment = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills the whole group if it is still running.
    ~ChildProcess();

    // Reads until the output holds `text`; false when the deadline passes or the output ends.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds deadline);
    // Reads until the child ends; its exit status (128 + signal when killed), none at the deadline.
    std::optional<int> wait_for_exit(std::chrono::milliseconds deadline);
    // SIGTERM, then the exit status.
    int terminate();
    // Whether every process of the child's group (the child itself included) has ended by the
    // deadline; processes that are ending anyway get that long to do so.
    bool group_ends_within(std::chrono::milliseconds deadline) const;

    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    // Reads what is there within `timeout`; false at the end of the output.
    bool read_some(std::chrono::milliseconds timeout);
    std::optional<int> reap(bool block);

    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::optional<int> exit_status_;
    std::string output_;
};

struct CommandResult {
    int exit_status = -1;
    std::string output;  // standard output and error together
};

// Runs a command to its end (killed at the deadline, then status -1).
CommandResult run_command(std::vector<std::string> argv, std::vector<std::string> extra_environment = {},
                          std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Whether a program of that name is found in PATH.
bool program_in_path(std::string_view name);

}  // namespace ship_test
