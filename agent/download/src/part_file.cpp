/*
 * Owns one descriptor and keeps the file's length in `size_`, which is also the offset of the next
 * write; reads and writes pass explicit offsets, so the descriptor's own position plays no part.
 * `open` takes the length from the file, `append` moves it on and `truncate` resets it.
 * `commit_as` and `remove` close the descriptor, so no read or append may follow them.
 */
#include "part_file.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace download::detail {

namespace {

constexpr mode_t private_mode = 0600;
constexpr std::uint64_t writeback_step = 8 * 1024 * 1024;

// Reads `errno` as it is now, so it must run before another system call can change it.
std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

bool sync_folder(const std::filesystem::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool synced = ::fsync(descriptor) == 0;
    // `close` may overwrite `errno`, and `commit_as` builds its message from the reason `fsync`
    // gave.
    const int reason = errno;
    ::close(descriptor);
    errno = reason;
    return synced;
}

}  // namespace

PartFile::PartFile(int descriptor, std::filesystem::path path, std::uint64_t size)
    : descriptor_(descriptor), path_(std::move(path)), size_(size) {}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
PartFile::PartFile(PartFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      written_back_(other.written_back_) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
    if (this != &other) {
        // The file held until now is closed first, or its descriptor would leak; the self-check
        // above keeps this from closing the very file being assigned.
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
        size_ = other.size_;
        written_back_ = other.written_back_;
    }
    return *this;
}

PartFile::~PartFile() { close(); }

void PartFile::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    // Makes a second call harmless: the destructor runs after `commit_as` too, and by then the
    // number may belong to another open file.
    descriptor_ = -1;
}

std::string PartFile::failure(std::string_view action) const {
    return fmt::format("cannot {} {}: {}", action, path_.string(), errno_text());
}

std::expected<PartFile, std::string> PartFile::open(std::filesystem::path path) {
    // O_NOFOLLOW: a link planted at the file's name must not redirect the image elsewhere.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, private_mode);
    if (descriptor < 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), errno_text()));
    // From here `file` owns the descriptor, so each early return below closes it. `path` has been
    // moved from, hence `file.path_` in the messages.
    PartFile file(descriptor, std::move(path), 0);
    struct stat facts {};
    if (::fstat(descriptor, &facts) != 0) return std::unexpected(file.failure("inspect"));
    if (!S_ISREG(facts.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", file.path_.string()));
    // A file left by an older run may have other permissions; the image is private either way.
    if ((facts.st_mode & 07777) != private_mode && ::fchmod(descriptor, private_mode) != 0) {
        return std::unexpected(file.failure("restrict the permissions of"));
    }
    file.size_ = static_cast<std::uint64_t>(facts.st_size);
    // Kept bytes count as already written back, so the first step is measured from the bytes this
    // run adds.
    file.written_back_ = file.size_;
    return file;
}

std::expected<std::size_t, std::string> PartFile::read_at(std::uint64_t offset, std::span<char> into) const {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t got =
            ::pread(descriptor_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(failure("read"));
        // End of file: the caller gets the shorter count, or 0 when `offset` is at or past the
        // end.
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::expected<void, std::string> PartFile::append(std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return std::unexpected(failure("write"));
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        // A write may be partial: if 100 of 128 bytes go in, the next round writes the other 28 at
        // the new end. After a failure `size_` still counts what was written.
        size_ += static_cast<std::uint64_t>(written);
    }
    // With appends of 128 KiB, every 64th one reaches the 8 MiB step.
    if (size_ - written_back_ >= writeback_step) start_writeback();
    return {};
}

// Without this the kernel writes back a GiB of dirty pages only when asked at the end, and the
// final fsync takes most of a second per GiB after the last byte arrived. A hint only: a failure
// shows up at the fsync.
void PartFile::start_writeback() {
    (void)::sync_file_range(descriptor_, static_cast<off_t>(written_back_), static_cast<off_t>(size_ - written_back_),
                            SYNC_FILE_RANGE_WRITE);
    written_back_ = size_;
}

std::expected<void, std::string> PartFile::truncate() {
    if (::ftruncate(descriptor_, 0) != 0) return std::unexpected(failure("truncate"));
    size_ = 0;
    // Must fall together with `size_`: the difference in `append` is unsigned, and a stale larger
    // value would wrap it to a huge number.
    written_back_ = 0;
    return {};
}

std::expected<void, std::string> PartFile::commit_as(const std::filesystem::path& destination) {
    // The sync precedes the rename so that, after a crash, the final name cannot stand for content
    // that never reached the disk.
    if (::fsync(descriptor_) != 0) return std::unexpected(failure("sync"));
    close();
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
        return std::unexpected(
            fmt::format("cannot rename {} to {}: {}", path_.string(), destination.string(), errno_text()));
    }
    // A bare file name has an empty parent path, which cannot be opened; the folder is then the
    // current one.
    const auto folder = destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    // The rename is already done here, so on this error the file stands under its final name.
    if (!sync_folder(folder))
        return std::unexpected(fmt::format("cannot sync the folder {}: {}", folder.string(), errno_text()));
    return {};
}

void PartFile::remove() {
    close();
    ::unlink(path_.c_str());
}

}  // namespace download::detail
