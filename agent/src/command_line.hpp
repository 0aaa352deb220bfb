// The command line of nodeos-agent: what the node agent is told at start (its node, namespace,
// state folder, hooks, limits and times), with the environment's defaults for the node and the
// namespace. Parsing is pure; the caller reports a refusal with the usage text and exit status 2.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <cstdint>

#include "maintenance_window.hpp"

namespace agent {

struct AgentConfig {
    std::string node;
    std::string namespace_name;
    std::filesystem::path state_dir;
    std::string installer;
    std::optional<std::string> reboot;
    std::string version_file = "/etc/os-release";
    std::optional<std::string> version_command;
    std::optional<std::string> health;
    // The host's root directory: hooks and the version command run with it as their root, and the
    // version file is read below it. Empty: the agent's own.
    std::filesystem::path host_root;
    int max_attempts = 3;
    std::optional<MaintenanceWindow> window;
    std::chrono::milliseconds health_timeout = std::chrono::minutes(5);
    std::chrono::milliseconds health_interval = std::chrono::seconds(10);
    std::chrono::milliseconds retry_delay = std::chrono::seconds(30);
    std::chrono::milliseconds drain_timeout = std::chrono::minutes(15);
    std::chrono::milliseconds ready_timeout = std::chrono::minutes(10);
    // Without a Node to wait for (--no-drain): how long a returned reboot hook may take to change
    // the boot ID before the attempt fails.
    std::chrono::milliseconds reboot_timeout = std::chrono::minutes(10);
    std::chrono::milliseconds installer_timeout = std::chrono::minutes(30);
    // The kernel's boot ID; tests and the demo play a reboot by pointing it elsewhere.
    std::filesystem::path boot_id_file = "/proc/sys/kernel/random/boot_id";
    std::uint64_t max_image_size = std::uint64_t{16} << 30;
    // Public keys (PEM) of those whose signed images this node installs; none: images are not
    // signature-checked.
    std::vector<std::filesystem::path> image_keys;
    bool drain = true;
    bool evict_unmanaged = false;
    // Below: defaults a cluster keeps; tests shorten them.
    std::chrono::milliseconds progress_interval = std::chrono::seconds(5);
    int download_attempts = 3;
    std::chrono::milliseconds download_retry_delay = std::chrono::seconds(2);
    std::chrono::milliseconds download_stall_timeout = std::chrono::minutes(1);
};

// What the environment gives: NODE_NAME (the downward API), NODEOS_NAMESPACE, and TZDIR.
struct AgentEnvironment {
    std::optional<std::string> node_name;
    std::optional<std::string> namespace_name;
    // Where zone names of --window are read; none: /usr/share/zoneinfo, below --host-root if given.
    std::optional<std::filesystem::path> zoneinfo_dir;
};
AgentEnvironment environment_from_process();

struct RunAgent {
    AgentConfig config;
};
struct ShowHelp {};
struct ShowVersion {};
using AgentCommand = std::variant<RunAgent, ShowHelp, ShowVersion>;

// "--name value" and "--name=value" alike; the error names the argument at fault.
std::expected<AgentCommand, std::string> parse_command_line(std::span<const std::string_view> arguments,
                                                            const AgentEnvironment& environment);

std::string_view usage_text();

}  // namespace agent
