#include "hooks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "blocking_call.hpp"
#include "duration.hpp"
#include "log_target.hpp"
#include "logging/logger.hpp"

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
};

// What the child needs, made before the fork: after it, the child only calls functions that are
// safe in the child of a threaded process.
struct ChildPlan {
    std::vector<std::string> environment;
    std::vector<char*> environment_pointers;
    std::string path;
    std::vector<char*> argv;
    std::string root;
};

[[noreturn]] void become_hook(const ChildPlan& plan, int input, int output) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The agent ignores SIGPIPE; a hook gets the default back.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    // Nothing of the agent's (its connections, its files) is handed to a hook.
    ::close_range(3, ~0U, 0);
    if (!plan.root.empty() && (::chroot(plan.root.c_str()) != 0 || ::chdir("/") != 0)) {
        constexpr std::string_view message = "cannot enter the host root\n";
        (void)!::write(2, message.data(), message.size());
        ::_exit(126);
    }
    ::execve(plan.path.c_str(), plan.argv.data(), plan.environment_pointers.data());
    constexpr std::string_view message = "cannot start the program\n";
    (void)!::write(2, message.data(), message.size());
    ::_exit(127);
}

std::expected<Started, std::string> spawn(const HookCall& call) {
    ChildPlan plan;
    plan.environment = environment_of(call);
    for (std::string& text : plan.environment) plan.environment_pointers.push_back(text.data());
    plan.environment_pointers.push_back(nullptr);
    plan.path = call.path;
    plan.argv = {plan.path.data(), nullptr};
    plan.root = call.root;

    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) become_hook(plan, input, pipe_ends[1]);
    const int fork_error = errno;
    ::close(pipe_ends[1]);
    if (input >= 0) ::close(input);
    if (pid < 0) {
        ::close(pipe_ends[0]);
        return std::unexpected(fmt::format("cannot start {} {}: {}", call.role, call.path, std::strerror(fork_error)));
    }
    return Started{pid, pipe_ends[0]};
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

// Reads the output until the hook ends, killing its group at the time limit. The output is read
// while the child runs (a full pipe would stop it) and the child is polled, since a process the
// hook left behind may hold the pipe open after the hook itself has ended.
HookOutcome wait_for(Started started, const HookCall& call) {
    HookOutcome outcome;
    OutputLines lines(call.role, call.log_output);
    const auto deadline = call.time_limit ? std::optional(Clock::now() + *call.time_limit) : std::nullopt;
    bool output_open = true;
    std::optional<int> wait_status;
    char buffer[4096];
    while (!wait_status) {
        if (output_open) {
            pollfd readable{started.output, POLLIN, 0};
            ::poll(&readable, 1, 100);
            if (readable.revents != 0) {
                const ssize_t count = ::read(started.output, buffer, sizeof buffer);
                if (count > 0) {
                    lines.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
                } else if (count == 0 || errno != EINTR) {
                    output_open = false;
                }
            }
        } else {
            ::usleep(100'000);
        }
        int status = 0;
        if (::waitpid(started.pid, &status, WNOHANG) == started.pid) wait_status = status;
        if (!wait_status && deadline && Clock::now() >= *deadline && !outcome.timed_out) {
            outcome.timed_out = true;
            ::kill(-started.pid, SIGKILL);
        }
    }
    // What the hook wrote just before it ended.
    ::fcntl(started.output, F_SETFL, O_NONBLOCK);
    ssize_t count;
    while (output_open && (count = ::read(started.output, buffer, sizeof buffer)) > 0) {
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    }
    ::close(started.output);
    outcome.exit_status = exit_status_of(*wait_status);
    lines.finish(outcome);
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
    auto started = spawn(call);
    if (!started) co_return std::unexpected(started.error());
    const Started child = *started;
    auto wait = [child, call]() { return wait_for(child, call); };
    HookOutcome outcome = co_await run_blocking<HookOutcome>(std::move(wait));
    co_return outcome;
}

}  // namespace agent
