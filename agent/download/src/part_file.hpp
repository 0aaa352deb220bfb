// The file a download grows in, `destination` + ".part": created private (0600), appended to
// with large writes, and on success made durable (fsync) and renamed to its final name, after
// which the folder is synced too so that the rename survives a crash. Write-back to the disk is
// started every few MiB as the file grows, so that the final sync waits for the last few only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace download::detail {

class PartFile {
public:
    // Opens the file, keeping what an earlier call left in it, or creates it.
    static std::expected<PartFile, std::string> open(std::filesystem::path path);

    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&& other) noexcept;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

    // Reads up to `into.size()` bytes at `offset`; fewer only at the end of the file.
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<char> into) const;
    std::expected<void, std::string> append(std::span<const char> bytes);
    std::expected<void, std::string> truncate();
    // Syncs the file, renames it to `destination` and syncs the folder; the file is closed after.
    std::expected<void, std::string> commit_as(const std::filesystem::path& destination);
    // Closes and deletes the file; best effort, as it runs on paths that already failed.
    void remove();

private:
    PartFile(int descriptor, std::filesystem::path path, std::uint64_t size);
    std::string failure(std::string_view action) const;
    void close();

    void start_writeback();

    int descriptor_ = -1;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    std::uint64_t written_back_ = 0;  // write-back was started for the bytes before this
};

}  // namespace download::detail
