#include "hooks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "blocking_call.hpp"
#include "child_reaper.hpp"
#include "duration.hpp"
#include "hook_group.hpp"
#include "log_target.hpp"
#include "logging/logger.hpp"
#include "process_group.hpp"

extern char** environ;

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

// The agent's environment with the call's variables put over it, as "NAME=value" texts.
std::vector<std::string> environment_of(const HookCall& call) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const auto& [name, value] : call.environment) variables[name] = value;
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
    return texts;
}

struct Started {
    pid_t pid = -1;
    int output = -1;
    int go = -1;  // the child execs the hook once a byte arrives here, and gives up when it closes
};

// What the child needs, made before the fork: after it, the child only calls functions that are
// safe in the child of a threaded process.
struct ChildPlan {
    std::vector<std::string> environment;
    std::vector<char*> environment_pointers;
    std::string path;
    std::vector<char*> argv;
    std::string root;
    int descriptor_limit = 1024;  // RLIMIT_NOFILE, for kernels without close_range
};

int descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

[[noreturn]] void give_up(std::string_view message, int status) {
    (void)!::write(2, message.data(), message.size());
    ::_exit(status);
}

[[noreturn]] void become_hook(const ChildPlan& plan, int input, int output, int go) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The agent ignores SIGPIPE; a hook gets the default back.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    // Not before the agent has recorded the group: an agent killed in between leaves no hook
    // that nobody knows of.
    char byte = 0;
    ssize_t got;
    while ((got = ::read(go, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) ::_exit(125);
    // Nothing of the agent's (its connections, its files) is handed to a hook. Before Linux 5.9
    // there is no close_range; listing /proc/self/fd would need opendir, which may allocate.
    if (::close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < plan.descriptor_limit; ++fd) ::close(fd);
    }
    if (!plan.root.empty() && (::chroot(plan.root.c_str()) != 0 || ::chdir("/") != 0)) {
        give_up("cannot enter the host root\n", 126);
    }
    ::execve(plan.path.c_str(), plan.argv.data(), plan.environment_pointers.data());
    give_up("cannot start the program\n", 127);
}

std::expected<Started, std::string> spawn(const HookCall& call) {
    ChildPlan plan;
    plan.environment = environment_of(call);
    for (std::string& text : plan.environment) plan.environment_pointers.push_back(text.data());
    plan.environment_pointers.push_back(nullptr);
    plan.path = call.path;
    plan.argv = {plan.path.data(), nullptr};
    plan.root = call.root;
    plan.descriptor_limit = descriptor_limit();

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return std::unexpected(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) {
        const int pipe_error = errno;
        ::close(output[0]);
        ::close(output[1]);
        return std::unexpected(fmt::format("cannot make a pipe: {}", std::strerror(pipe_error)));
    }
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto held = WaitedChildren::hold();
    const pid_t pid = ::fork();
    if (pid == 0) become_hook(plan, input, output[1], go[0]);
    const int fork_error = errno;
    if (pid > 0) WaitedChildren::enter(pid, held);
    held.unlock();
    ::close(output[1]);
    ::close(go[0]);
    if (input >= 0) ::close(input);
    if (pid < 0) {
        ::close(output[0]);
        ::close(go[1]);
        return std::unexpected(fmt::format("cannot start {} {}: {}", call.role, call.path, std::strerror(fork_error)));
    }
    // Also here, so that the group exists before it is recorded or killed, whichever runs first.
    ::setpgid(pid, pid);
    return Started{pid, output[0], go[1]};
}

// Splits the output into lines, logs each and keeps the first and the last.
class OutputLines {
public:
    OutputLines(std::string role, bool log) : role_(std::move(role)), log_(log) {}

    void feed(std::string_view bytes) {
        pending_.append(bytes);
        std::size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            take(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        // A line without an end is cut, so that a hook writing no newline cannot grow it forever.
        if (pending_.size() > 4096) {
            take(pending_);
            pending_.clear();
        }
    }
    void finish(HookOutcome& outcome) {
        if (!pending_.empty()) take(pending_);
        outcome.first_line = first_.value_or("");
        outcome.last_line = last_;
    }

private:
    void take(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (log_) logging::info(log_target, "{}: {}", role_, line);
        if (!first_) first_ = line;
        last_ = std::move(line);
    }

    std::string role_;
    bool log_;
    std::string pending_;
    std::optional<std::string> first_;
    std::string last_;
};

int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 1;
}

// Long enough for processes that are writing to a slow disk when they are killed.
constexpr std::chrono::seconds longest_end{10};
// What is read of the output after the hook has ended: a process that left its group may go on
// writing for ever.
constexpr std::size_t longest_tail = 64 * 1024;

bool reaped(pid_t pid, std::optional<int>& wait_status) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    WaitedChildren::leave(pid);
    wait_status = status;
    return true;
}

// Reads the output until the hook ends, killing its group at the time limit. The output is read
// while the child runs (a full pipe would stop it) and the child is polled, since a process the
// hook left behind may hold the pipe open after the hook itself has ended.
HookOutcome wait_for(const Started& started, const HookCall& call) {
    HookOutcome outcome;
    OutputLines lines(call.role, call.log_output);
    const auto deadline = call.time_limit ? std::optional(Clock::now() + *call.time_limit) : std::nullopt;
    bool output_open = true;
    std::optional<int> wait_status;
    char buffer[4096];
    while (!reaped(started.pid, wait_status)) {
        if (deadline && Clock::now() >= *deadline && !outcome.timed_out) {
            outcome.timed_out = true;
            // The leader is not reaped yet, so its ID (the group's) cannot have gone to another
            // process while the group is ended.
            end_group(started.pid, longest_end);
            continue;
        }
        if (!output_open) {
            ::usleep(100'000);
            continue;
        }
        pollfd readable{started.output, POLLIN, 0};
        ::poll(&readable, 1, 100);
        if (readable.revents == 0) continue;
        const ssize_t count = ::read(started.output, buffer, sizeof buffer);
        if (count > 0) {
            lines.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
        } else if (count == 0 || errno != EINTR) {
            output_open = false;
        }
    }
    // What the hook wrote just before it ended.
    ::fcntl(started.output, F_SETFL, O_NONBLOCK);
    std::size_t tail = 0;
    ssize_t count;
    while (output_open && tail < longest_tail && (count = ::read(started.output, buffer, sizeof buffer)) > 0) {
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
        tail += static_cast<std::size_t>(count);
    }
    ::close(started.output);
    outcome.exit_status = exit_status_of(*wait_status);
    lines.finish(outcome);
    return outcome;
}

// Ends a child that never ran the hook: without its go byte it gives up, and the kill only hurries it.
void abandon(const Started& started) {
    ::close(started.go);
    ::close(started.output);
    ::kill(started.pid, SIGKILL);
    std::optional<int> ignored;
    while (!reaped(started.pid, ignored)) ::usleep(10'000);
}

// Lets the child exec the hook, its group first on record when the call asks for it.
std::expected<void, std::string> release(const Started& started, const HookCall& call) {
    if (call.group_file) {
        if (auto recorded = record_group(*call.group_file, started.pid); !recorded) {
            abandon(started);
            return std::unexpected(fmt::format("cannot record the process group of {}: {}", call.role, recorded.error()));
        }
    }
    const char byte = 1;
    if (::write(started.go, &byte, 1) != 1) {
        const int write_error = errno;
        abandon(started);
        return std::unexpected(fmt::format("cannot start {} {}: {}", call.role, call.path, std::strerror(write_error)));
    }
    ::close(started.go);
    return {};
}

std::expected<HookOutcome, std::string> start_and_wait(const HookCall& call) {
    if (call.group_file) end_recorded_group(*call.group_file);
    auto started = spawn(call);
    if (!started) return std::unexpected(started.error());
    if (auto released = release(*started, call); !released) return std::unexpected(released.error());
    HookOutcome outcome = wait_for(*started, call);
    if (call.group_file) forget_group(*call.group_file);
    return outcome;
}

}  // namespace

std::string HookOutcome::failure_text(const HookCall& call) const {
    std::string text = timed_out && call.time_limit
                           ? fmt::format("{} timed out after {}", call.role, duration_text(*call.time_limit))
                           : fmt::format("{} exited with status {}", call.role, exit_status);
    // The phase is one short line; the whole output is in the log.
    if (!last_line.empty()) text += ": " + last_line.substr(0, 200);
    return text;
}

boost::asio::awaitable<std::expected<HookOutcome, std::string>> run_hook(HookCall call) {
    if (call.log_output) logging::info(log_target, "running {} {}", call.role, call.path);
    auto job = [call = std::move(call)]() { return start_and_wait(call); };
    co_return co_await run_blocking<std::expected<HookOutcome, std::string>>(std::move(job));
}

}  // namespace agent
