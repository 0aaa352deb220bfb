/*
 * Finds the version a node runs, either by running a command or by reading an os-release file.
 * read_node_version lets the command win when one is set; otherwise it places the file below the
 * host root and passes its text to version_from_os_release. Both ways end in a non-empty version
 * or an error text.
 */
#include "node_version.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "hooks.hpp"

namespace agent {
namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    // Without this return a blank text would reach substr with npos, which throws.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Shell-like quoting as os-release allows it: one pair of single or double quotes, backslash escapes
// inside double quotes.
std::string unquote(std::string_view value) {
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string text;
        value = value.substr(1, value.size() - 2);
        for (std::size_t index = 0; index < value.size(); ++index) {
            // Drops the backslash and keeps whatever follows it, so \" becomes a quote and \n
            // becomes a plain n. A backslash at the very end has nothing to escape and stays.
            if (value[index] == '\\' && index + 1 < value.size()) ++index;
            text += value[index];
        }
        return text;
    }
    return std::string(value);
}

}  // namespace

std::string below_root(const std::string& root, const std::string& path) {
    if (root.empty()) return path;
    // relative_path drops the leading slash, because joining an absolute path would discard the
    // root: "/host" and "/etc/os-release" give "/host/etc/os-release".
    return (std::filesystem::path(root) / std::filesystem::path(path).relative_path()).string();
}

std::expected<std::string, std::string> version_from_os_release(std::string_view text) {
    std::optional<std::string> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with("VERSION_ID=")) continue;
        // Skips the 11 characters of "VERSION_ID=". The loop goes on after a match, so the last
        // assignment wins, as in a shell; if that one is empty the result is an error even when an
        // earlier line had a value.
        found = unquote(trim(line.substr(11)));
    }
    if (!found || found->empty()) return std::unexpected(std::string("no VERSION_ID"));
    return *found;
}

// The source is taken by value so that it lives in the coroutine frame while the command is
// awaited.
boost::asio::awaitable<std::expected<std::string, std::string>> read_node_version(VersionSource source) {
    if (!source.version_command) {
        const std::string file = below_root(source.host_root, source.version_file);
        std::ifstream stream(file, std::ios::binary);
        if (!stream) co_return std::unexpected(fmt::format("cannot read {}", file));
        const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        auto version = version_from_os_release(text);
        if (!version) co_return std::unexpected(fmt::format("{}: {}", file, version.error()));
        co_return *version;
    }
    HookCall call{"version command", *source.version_command, {{"NODEOS_NODE", source.node}}, std::chrono::minutes(1)};
    call.root = source.host_root;
    call.log_output = false;
    auto outcome = co_await run_hook(call);
    if (!outcome) co_return std::unexpected(outcome.error());
    if (!outcome->succeeded()) co_return std::unexpected(outcome->failure_text(call));
    const std::string version(trim(outcome->first_line));
    if (version.empty()) co_return std::unexpected(fmt::format("{} printed no version", *source.version_command));
    co_return version;
}

}  // namespace agent
