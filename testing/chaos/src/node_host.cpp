#include "node_host.hpp"

#include "crd/duration.hpp"
#include "testcluster/logged_process.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>


namespace chaos {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

constexpr fs::perms script_mode = fs::perms::owner_all;
constexpr fs::perms file_mode = fs::perms::owner_read | fs::perms::owner_write;

// Logs what it got, then stages the version in the standby slot; run again after a restart it
// logs again and stages the same, as a hook must allow.
constexpr std::string_view installer = R"(#!/bin/sh
node_dir='{}'
image_sum=none
if [ -n "$NODEOS_IMAGE" ]; then image_sum=$(sha256sum "$NODEOS_IMAGE" | cut -d' ' -f1); fi
echo "$NODEOS_OPERATION $NODEOS_VERSION $image_sum $NODEOS_CHECKSUM" >> "$node_dir/installs.log"
echo "VERSION_ID=\"$NODEOS_VERSION\"" > "$node_dir/standby.new"
mv "$node_dir/standby.new" "$node_dir/standby"
)";

// The reboot: the standby slot becomes the running one, the kernel's boot ID changes, the
// kubelet's stand-in is told, and the agent ends as in a real reboot.
constexpr std::string_view reboot = R"(#!/bin/sh
node_dir='{}'
if [ -f "$node_dir/standby" ]; then mv "$node_dir/standby" "$node_dir/os-release"; fi
cat /proc/sys/kernel/random/uuid > "$node_dir/boot_id.new" && mv "$node_dir/boot_id.new" "$node_dir/boot_id"
echo reboot >> "$node_dir/rebooted"
kill -9 $PPID
)";

std::string read_file(const fs::path& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Written as the agent writes durations, in the one grammar its flags take.
std::string duration_text(std::chrono::milliseconds length) { return crd::duration_text(length); }

}  // namespace

NodeHost::NodeHost(fs::path dir, std::string namespace_name, std::string name, const std::string& version,
                   const AgentSettings& settings)
    : dir_(std::move(dir)), namespace_name_(std::move(namespace_name)), name_(std::move(name)), settings_(settings) {
    fs::create_directories(dir_ / "hooks");
    write_file(dir_ / "os-release", fmt::format("NAME=\"Chaos OS\"\nVERSION_ID=\"{}\"\n", version), file_mode);
    write_file(dir_ / "hooks" / "install", fmt::format(installer, dir_.string()), script_mode);
    write_file(dir_ / "hooks" / "reboot", fmt::format(reboot, dir_.string()), script_mode);
    write_file(dir_ / "boot_id", "boot-1\n", file_mode);
}

NodeHost::~NodeHost() { kill(); }

void NodeHost::start(std::string_view kill_after) {
    if (running()) throw std::logic_error("the agent of " + name_ + " runs already");
    std::vector<std::string> arguments{settings_.binary,
                                       "--node", name_,
                                       "--namespace", namespace_name_,
                                       "--state-dir", (dir_ / "state").string(),
                                       "--installer", (dir_ / "hooks" / "install").string(),
                                       "--reboot", (dir_ / "hooks" / "reboot").string(),
                                       "--version-file", (dir_ / "os-release").string(),
                                       "--boot-id-file", (dir_ / "boot_id").string(),
                                       "--max-attempts", std::to_string(settings_.max_attempts),
                                       "--retry-delay", duration_text(settings_.retry_delay),
                                       "--drain-timeout", duration_text(settings_.drain_timeout),
                                       "--ready-timeout", duration_text(settings_.ready_timeout),
                                       "--progress-interval", "1s",
                                       "--download-retry-delay", "300ms",
                                       "--download-stall-timeout", "10s"};
    // The harness's environment (PATH, the sanitizers' settings) with the agent's own on top.
    std::map<std::string, std::optional<std::string>> variables{{"NODE_NAME", std::nullopt},
                                                               {"NODEOS_NAMESPACE", std::nullopt},
                                                               {"NODEOS_AGENT_TEST_KILL_AFTER", std::nullopt},
                                                               {"KUBECONFIG", settings_.kubeconfig},
                                                               {"NO_COLOR", "1"}};
    if (!kill_after.empty()) variables["NODEOS_AGENT_TEST_KILL_AFTER"] = std::string(kill_after);
    const std::string log_path = (dir_ / "agent.log").string();
    std::ofstream(log_path, std::ios::app)
        << "--- start" << (kill_after.empty() ? "" : fmt::format(" (NODEOS_AGENT_TEST_KILL_AFTER={})", kill_after)) << "\n";
    const pid_t child = testcluster::start_logged_process({std::move(arguments), std::move(variables), log_path, false});
    pid_ = child;
}

bool NodeHost::kill() {
    if (!running()) return false;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return true;
}

bool NodeHost::running() {
    if (pid_ < 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
}

bool NodeHost::take_reboot() {
    std::error_code error;
    return fs::remove(dir_ / "rebooted", error);
}

std::vector<InstallRecord> NodeHost::installs() const {
    std::vector<InstallRecord> records;
    std::istringstream text(read_file(dir_ / "installs.log"));
    for (std::string line; std::getline(text, line);)
        if (auto record = read_install_line(line, namespace_name_, name_)) records.push_back(std::move(*record));
    return records;
}

std::string NodeHost::sanitizer_report() const {
    static const std::regex markers(
        "runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|SUMMARY: [A-Za-z]*Sanitizer");
    const std::string log = read_file(dir_ / "agent.log");
    std::smatch found;
    if (!std::regex_search(log, found, markers)) return {};
    const std::size_t line_end = log.rfind('\n', static_cast<std::size_t>(found.position()));
    return log.substr(line_end == std::string::npos ? 0 : line_end + 1, 4000);
}

std::string NodeHost::log_tail(std::size_t lines) const {
    std::istringstream text(read_file(dir_ / "agent.log"));
    std::deque<std::string> last;
    for (std::string line; std::getline(text, line);) {
        last.push_back(std::move(line));
        if (last.size() > lines) last.pop_front();
    }
    std::string tail;
    for (const std::string& line : last) tail += "    " + line + "\n";
    return tail;
}

}  // namespace chaos
