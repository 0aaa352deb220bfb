/*
 * Starts a program with its standard output and error on one shared pipe, gathers what it writes
 * into a string, and collects its exit status. The waiting methods alternate between read_some,
 * which moves bytes from the pipe, and reap, which asks for the status and remembers it. The child
 * leads its own process group, so a signal to the negated pid reaches its descendants too. Call
 * group_ends_within after the child has been reaped, because an ended but unreaped child still
 * counts as a member of the group.
 */
#include "child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ship_test {
namespace {

using Clock = std::chrono::steady_clock;

// The result points into `strings`, which must outlive it unchanged; the closing null is how exec
// finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// The inherited environment with each variable of `overrides` replaced: a program reading the
// first entry of a name (as getenv does) would otherwise see the inherited value, e.g. the
// developer's own KUBECONFIG instead of the test cluster's.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view inherited = *entry;
        // The equals sign stays in the prefix, so an override of A= leaves AB=1 alone. Without
        // one, npos + 1 wraps to 0 and the prefix is empty; every string starts with that, hence
        // the empty check below.
        const std::string_view name_and_equals = inherited.substr(0, inherited.find('=') + 1);
        const auto replaces = [&](const std::string& extra) { return extra.starts_with(name_and_equals); };
        const bool overridden = !name_and_equals.empty() && std::ranges::any_of(overrides, replaces);
        if (!overridden) environment.emplace_back(inherited);
    }
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    return environment;
}

// Clamped at zero because poll takes a negative timeout as "wait forever".
std::chrono::milliseconds left(Clock::time_point until) {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_environment) {
    std::vector<std::string> environment = environment_with(extra_environment);

    int pipe_fds[2];
    // End of file arrives once the last write end is closed, so the parent closes its own after
    // the spawn and close-on-exec drops the original descriptors in the child; the dup2 copies
    // stay open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that everything the child starts can be found and stopped.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

    auto args = pointers(argv);
    auto env = pointers(environment);
    const int failure = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[1]);
    // posix_spawnp returns the error number. Throwing here skips the destructor, so the read end
    // is closed by hand.
    if (failure != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failure));
    }
    output_fd_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        reap(true);
    }
    if (output_fd_ >= 0) ::close(output_fd_);
}

// A timeout also returns true, so callers must watch their own deadline.
bool ChildProcess::read_some(std::chrono::milliseconds timeout) {
    if (output_fd_ < 0) return false;
    pollfd entry{output_fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return true;
    char buffer[4096];
    const ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
    if (got > 0) {
        output_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    if (got < 0 && errno == EINTR) return true;
    ::close(output_fd_);
    output_fd_ = -1;
    return false;
}

// Searches all output so far, so text split across two reads is found and text read earlier
// matches at once.
bool ChildProcess::wait_for_output(std::string_view text, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (output_.find(text) == std::string::npos) {
        if (Clock::now() >= until || !read_some(left(until))) return output_.find(text) != std::string::npos;
    }
    return true;
}

std::optional<int> ChildProcess::reap(bool block) {
    if (exit_status_ || pid_ <= 0) return exit_status_;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done != pid_) return std::nullopt;
    // Exit code 3 stays 3; death by SIGTERM (15) gives 143.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    // Drain the output first: a child blocked on a full pipe would never end.
    while (Clock::now() < until && read_some(std::min(left(until), std::chrono::milliseconds(100)))) {
        // Checked at least about every 100 ms, since a descendant can hold the pipe open after the
        // child has ended.
        if (reap(false)) break;
    }
    while (!reap(false)) {
        if (Clock::now() >= until) return std::nullopt;
        ::usleep(20'000);
    }
    // What the child wrote just before it ended is still in the pipe.
    while (output_fd_ >= 0) {
        pollfd entry{output_fd_, POLLIN, 0};
        // The extra poll detects an empty pipe, for which read_some would return true and keep the
        // loop going.
        if (::poll(&entry, 1, 0) <= 0 || !read_some(std::chrono::milliseconds(0))) break;
    }
    return exit_status_;
}

int ChildProcess::terminate() {
    // SIGTERM goes to the child alone; the whole group is killed if 10 seconds pass without an
    // exit.
    if (!exit_status_) ::kill(pid_, SIGTERM);
    auto status = wait_for_exit(std::chrono::seconds(10));
    if (!status) {
        ::kill(-pid_, SIGKILL);
        status = reap(true);
    }
    return status.value_or(-1);
}

bool ChildProcess::group_ends_within(std::chrono::milliseconds deadline) const {
    const auto until = Clock::now() + deadline;
    // Signal 0 delivers nothing and just tests whether the group still has a member.
    while (::kill(-pid_, 0) == 0) {
        if (Clock::now() >= until) return false;
        ::usleep(50'000);
    }
    return true;
}

CommandResult run_command(std::vector<std::string> argv, std::vector<std::string> extra_environment,
                          std::chrono::milliseconds deadline) {
    ChildProcess child(std::move(argv), std::move(extra_environment));
    // At the deadline the status is empty and becomes -1; the destructor then kills the group.
    const auto status = child.wait_for_exit(deadline);
    return CommandResult{status.value_or(-1), child.output()};
}

bool program_in_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // An empty entry, as in "/bin::/usr/bin", leaves the bare name, which is looked up in the
        // current directory.
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace ship_test
