/*
 * Runs a binary as a child process and reads its output back through two files instead of pipes,
 * so the child never blocks on a full pipe and the test can read at any moment. The constructor
 * spawns the child, the readers load the whole file again on each call, and the waiting methods
 * poll. Process id and wait status are shared state: once the status is set the child has been
 * reaped, and the id must not be signalled or waited for again.
 */
#include "operator_process.hpp"

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace controller_loop::testing {
namespace {

// A file that cannot be opened gives an empty string, so a caller cannot tell it from an empty
// file.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

// When the spawn fails the constructor throws, so the destructor does not run and no child is left
// to clean up. `work_dir` has to exist already: opening the output files creates them but no
// folder.
OperatorProcess::OperatorProcess(const std::string& binary, const std::map<std::string, std::string>& environment,
                                 const std::string& work_dir)
    : stdout_path_(work_dir + "/operator.stdout"), stderr_path_(work_dir + "/operator.stderr") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only after `entries` is complete. Taking them while it still grows would
    // leave them dangling, since a reallocation moves the strings.
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = binary;
    char* argv[] = {program.data(), nullptr};
    const int failure = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    // Released before the check below, so the throwing path frees the actions too.
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) throw std::runtime_error("cannot start " + binary + ": " + std::strerror(failure));
}

OperatorProcess::~OperatorProcess() {
    // A child that was already reaped is skipped, because the system may have given its id to
    // another process. Otherwise the wait after the kill keeps a zombie from staying behind.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// A last line without its newline is returned as well, so a line the child is still writing can
// show up cut short.
std::vector<std::string> OperatorProcess::stdout_lines() const {
    std::vector<std::string> lines;
    std::istringstream text(read_file(stdout_path_));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::string OperatorProcess::stderr_text() const { return read_file(stderr_path_); }

// Counts matching lines since the child started, not since the call. It does not notice that the
// child has ended, and then polls until the timeout.
bool OperatorProcess::wait_for_lines(const std::string& text, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (lines_with(stdout_lines(), text).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<int> OperatorProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs. The check comes before the
        // deadline test, so even a zero timeout looks once.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// A child ended by SIGTERM (15) gives 128 + 15 = 143, while one that exits with 3 gives 3.
std::optional<int> OperatorProcess::wait_for_exit_code(std::chrono::milliseconds timeout) {
    const auto status = wait_for_exit(timeout);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// Does nothing once a wait has recorded the end of the child.
void OperatorProcess::send_signal(int signal_number) const {
    if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

// A line counts once however often it holds `text`, and the order of the lines is kept.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

}  // namespace controller_loop::testing
