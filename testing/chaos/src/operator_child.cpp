#include "operator_child.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace chaos {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

OperatorChild::OperatorChild(const std::string& binary, const std::map<std::string, std::string>& environment,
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
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = binary;
    char* argv[] = {program.data(), nullptr};
    const int failure = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) throw std::runtime_error("cannot start " + binary + ": " + std::strerror(failure));
}

OperatorChild::~OperatorChild() {
    if (pid_ > 0 && !ended()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<std::string> OperatorChild::ended() {
    if (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        status_ = status;
    }
    if (WIFEXITED(*status_)) return fmt::format("exited with {}", WEXITSTATUS(*status_));
    return fmt::format("killed by signal {}", WTERMSIG(*status_));
}

std::optional<std::size_t> OperatorChild::resident_kib() const {
    if (status_) return std::nullopt;
    std::istringstream lines(read_file(fmt::format("/proc/{}/status", pid_)));
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("VmRSS:")) continue;
        return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10));
    }
    return std::nullopt;
}

std::string OperatorChild::stderr_text() const { return read_file(stderr_path_); }

std::string OperatorChild::stdout_tail(std::size_t count) const {
    std::istringstream lines(read_file(stdout_path_));
    std::deque<std::string> tail;
    for (std::string line; std::getline(lines, line);) {
        tail.push_back(std::move(line));
        if (tail.size() > count) tail.pop_front();
    }
    std::string text;
    for (const auto& line : tail) text += line + "\n";
    return text;
}

std::map<std::string, std::string> sanitizer_environment() {
    std::map<std::string, std::string> settings;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) settings.emplace(name, value);
    return settings;
}

}  // namespace chaos
