// The nodeos-operator binary started as a child process for integration tests, with its
// standard output and standard error captured in files, an environment of the test's choosing
// and no arguments.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace controller_loop::testing {

class OperatorProcess {
public:
    // Starts the binary with exactly `environment` (no variable of the test process leaks in);
    // throws std::runtime_error when it cannot be started.
    OperatorProcess(const std::string& binary, const std::map<std::string, std::string>& environment,
                    const std::string& work_dir);
    ~OperatorProcess();
    OperatorProcess(const OperatorProcess&) = delete;
    OperatorProcess& operator=(const OperatorProcess&) = delete;

    std::vector<std::string> stdout_lines() const;
    std::string stderr_text() const;

    // Waits until standard output holds `count` lines containing `text`; false after `timeout`.
    bool wait_for_lines(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) const;

    // The wait status once the process has ended, none if it still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    // The same as an exit code: the status it exited with, or 128 + the signal that ended it.
    std::optional<int> wait_for_exit_code(std::chrono::milliseconds timeout);
    void send_signal(int signal_number) const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::string stdout_path_;
    std::string stderr_path_;
};

// Lines of `lines` that contain `text`.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& text);

}  // namespace controller_loop::testing
