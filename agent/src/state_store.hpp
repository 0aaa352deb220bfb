// The agent's state folder: the work record and the image, readable by the agent alone (folder
// 0700, files 0600). A record is replaced whole or not at all: written to a temporary file,
// flushed to disk, renamed over the old one, and the folder flushed, so a crash or a power cut
// leaves either the old record or the new one. The folder is locked for as long as the store
// lives, so a second agent on it cannot start; the store is moved, never copied.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "folder_lock.hpp"
#include "work_record.hpp"

namespace agent {

class StateStore {
public:
    // Creates the folder when missing, sets its mode to 0700 either way, and locks it: fails with
    // "another nodeos-agent holds DIR" when another store holds it.
    static std::expected<StateStore, std::string> open(std::filesystem::path dir);

    // None when no record is kept.
    std::expected<std::optional<WorkRecord>, std::string> load() const;
    std::expected<void, std::string> save(const WorkRecord& record) const;
    // Removes the record only: an image kept for the next attempt of the same mark stays.
    std::expected<void, std::string> remove_record() const;
    // Removes the record and every image file (finished, partial or unverified).
    std::expected<void, std::string> clear() const;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path record_path() const { return dir_ / "work.json"; }
    // The verified image; the download keeps its transfer in progress beside it.
    std::filesystem::path image_path() const { return dir_ / "image"; }
    // The image's signature file as fetched, so that a kept image is checked again after a restart.
    std::filesystem::path signature_path() const { return dir_ / "image.sig"; }

private:
    StateStore(std::filesystem::path dir, FolderLock lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
    std::expected<void, std::string> sync_dir() const;

    std::filesystem::path dir_;
    FolderLock lock_;
};

// Writes `content` to `path` durably as described above, with mode 0600.
std::expected<void, std::string> write_file_durably(const std::filesystem::path& path, std::string_view content);

}  // namespace agent
