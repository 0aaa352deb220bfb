// An exclusive lock on a folder for the life of the process that holds it: two agents that act on
// one state folder would each take the other's work record for their own. The lock is flock(2)'s,
// on a descriptor that is closed on exec, so that no hook (which may outlive the agent) inherits
// it, and the kernel drops it when the process ends, however it ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace agent {

class FolderLock {
public:
    // Fails at once when another holds it: "another nodeos-agent holds DIR".
    static std::expected<FolderLock, std::string> take(const std::filesystem::path& dir);

    FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

private:
    explicit FolderLock(int fd) : fd_(fd) {}

    int fd_;
};

}  // namespace agent
