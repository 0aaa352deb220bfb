/*
 * Turns the configured paths into one list of loaded keys: each path is placed below the host
 * root, expanded if it is a folder, and its files loaded in turn. The first error ends the load
 * and no partial list is returned.
 */
#include "image_keys.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "log_target.hpp"
#include "logging/logger.hpp"

namespace agent {
namespace {

// A folder stands for every key file in it ("*.pem"), in name order, so that a DaemonSet, which
// cannot list a host folder into its arguments, names the folder once.
std::expected<std::vector<std::filesystem::path>, std::string> key_files(const std::filesystem::path& path) {
    std::error_code error;
    // A path that is missing or cannot be examined also counts as a single file, so its error
    // comes from load_public_key.
    if (!std::filesystem::is_directory(path, error)) return std::vector<std::filesystem::path>{path};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        if (entry.path().extension() == ".pem" && entry.is_regular_file()) files.push_back(entry.path());
    }
    // Checked before emptiness, since a folder that cannot be opened also yields no files.
    if (error) return std::unexpected(fmt::format("image key folder {}: {}", path.string(), error.message()));
    if (files.empty()) return std::unexpected(fmt::format("image key folder {}: holds no .pem file", path.string()));
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

std::expected<std::vector<signature::TrustedKey>, std::string> load_image_keys(const AgentConfig& config) {
    std::vector<signature::TrustedKey> keys;
    for (const std::filesystem::path& given : config.image_keys) {
        // Joining an absolute path would discard the root: "/host" with "/etc/keys" must give
        // "/host/etc/keys", hence relative_path.
        const std::filesystem::path path = config.host_root.empty() ? given : config.host_root / given.relative_path();
        auto files = key_files(path);
        if (!files) return std::unexpected(std::move(files.error()));
        for (const std::filesystem::path& file : *files) {
            auto key = signature::load_public_key(file);
            if (!key) return std::unexpected(std::move(key.error()));
            logging::info(log_target, "images need a signature; trusting key {} ({}, {})", key->id(),
                          signature::algorithm_name(key->algorithm()), file.string());
            keys.push_back(std::move(*key));
        }
    }
    // Empty only when no path was configured, because each one adds a key or returns an error.
    if (keys.empty()) {
        logging::warn(log_target, "no --image-key: images are not signature-checked, only their checksum is");
    }
    return keys;
}

}  // namespace agent
