// What the node runs: VERSION_ID of an os-release file, or the first line a version command
// prints. Read at start, when a mark arrives and after the reboot.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace agent {

struct VersionSource {
    std::string version_file;                    // used when there is no command
    std::optional<std::string> version_command;
    std::string node;                            // NODEOS_NODE for the command
    std::string host_root = {};                  // --host-root: the file is below it, the command runs in it
};

// `path` as seen from the host's root `root` (none: as it is).
std::string below_root(const std::string& root, const std::string& path);

// VERSION_ID of os-release text, its quotes and escapes removed; an error when absent or empty.
std::expected<std::string, std::string> version_from_os_release(std::string_view text);

boost::asio::awaitable<std::expected<std::string, std::string>> read_node_version(VersionSource source);

}  // namespace agent
