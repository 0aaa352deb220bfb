/*
 * Takes a non-blocking flock on a folder's descriptor and ties it to a move-only object, whose
 * destructor closes the descriptor.
 */
#include "folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace agent {

std::expected<FolderLock, std::string> FolderLock::take(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", dir.string(), std::strerror(errno)));
    // Owns fd from here on, so the error returns below close it through the destructor.
    FolderLock lock(fd);
    int result;
    while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result == 0) return lock;
    const int lock_error = errno;
    if (lock_error == EWOULDBLOCK) return std::unexpected(fmt::format("another nodeos-agent holds {}", dir.string()));
    return std::unexpected(fmt::format("cannot lock {}: {}", dir.string(), std::strerror(lock_error)));
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // The moved-from object keeps -1, which its destructor skips, so the descriptor is closed
        // once.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace agent
