/*
 * Keeps the agent's work record, and the cleanup of the image and signature files beside it, in
 * one locked folder. open() prepares the folder and takes the lock before a StateStore exists.
 * save() goes through write_file_durably(), which replaces the record by rename, so load() finds
 * either the old record or the new one and not a half-written mixture. Removals end with a flush
 * of the folder, since a changed name is durable only after that. Failures come back as text in
 * std::expected.
 */
#include "state_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace agent {
namespace {

// Reads errno, so it must be called straight after the call that failed, before anything else can
// change it.
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
    return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

// Closes the descriptor on every path out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Gives up ownership: the destructor then finds -1 and closes nothing.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::expected<void, std::string> sync_folder(const std::filesystem::path& dir) {
    FileDescriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::unexpected(errno_text("cannot open", dir));
    if (::fsync(folder.get()) != 0) return std::unexpected(errno_text("cannot flush", dir));
    return {};
}

}  // namespace

std::expected<void, std::string> write_file_durably(const std::filesystem::path& path, std::string_view content) {
    // The temporary file sits in the same folder as the target, because rename() replaces a file
    // in one step only within one file system.
    const std::filesystem::path temporary = path.string() + ".new";
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.get() < 0) return std::unexpected(errno_text("cannot create", temporary));
    // A file left from before with a wider mode keeps it through O_CREAT.
    if (::fchmod(file.get(), 0600) != 0) return std::unexpected(errno_text("cannot set the mode of", temporary));
    std::string_view rest = content;
    while (!rest.empty()) {
        // write() may take only part: if 4 of 10 bytes go out, the next round offers the remaining
        // 6. A call interrupted by a signal is simply repeated.
        const ssize_t written = ::write(file.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return std::unexpected(errno_text("cannot write", temporary));
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // The content must be on disk before the rename; otherwise a power loss could leave the final
    // name on an incomplete file.
    if (::fsync(file.get()) != 0) return std::unexpected(errno_text("cannot flush", temporary));
    // Closed by hand because close() can still report a write error, which the destructor would
    // drop.
    if (::close(file.release()) != 0) return std::unexpected(errno_text("cannot close", temporary));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(errno_text("cannot rename", temporary));
    // A bare file name has an empty parent path, which cannot be opened; "." stands for the
    // current folder.
    return sync_folder(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
}

std::expected<StateStore, std::string> StateStore::open(std::filesystem::path dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), error.message()));
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text("cannot set the mode of", dir));
    // A folder whose lock cannot be taken yields no store; otherwise the lock moves into the store
    // with the path.
    auto lock = FolderLock::take(dir);
    if (!lock) return std::unexpected(lock.error());
    return StateStore(std::move(dir), std::move(*lock));
}

std::expected<std::optional<WorkRecord>, std::string> StateStore::load() const {
    const std::filesystem::path path = record_path();
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        // No record is a normal answer, an empty optional. A file that exists but cannot be opened
        // or decoded is an error, so the caller can tell it from having no work.
        if (!std::filesystem::exists(path)) return std::optional<WorkRecord>();
        return std::unexpected(fmt::format("cannot read {}", path.string()));
    }
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    auto record = decode_record(text);
    if (!record) return std::unexpected(fmt::format("{}: {}", path.string(), record.error()));
    return std::optional<WorkRecord>(std::move(*record));
}

std::expected<void, std::string> StateStore::save(const WorkRecord& record) const {
    return write_file_durably(record_path(), encode_record(record));
}

std::expected<void, std::string> StateStore::remove_record() const {
    std::error_code error;
    // remove() sets no error for a file that is not there, so removing twice succeeds.
    std::filesystem::remove(record_path(), error);
    if (error) return std::unexpected(fmt::format("cannot remove {}: {}", record_path().string(), error.message()));
    return sync_dir();
}

std::expected<void, std::string> StateStore::clear() const {
    // Only the agent's own files: a state folder given by mistake as a shared one loses nothing else.
    const std::filesystem::path image = image_path();
    // The record goes first, so a failure further down leaves files without a record, not a record
    // whose files are gone. The ".new" file is what an interrupted write_file_durably() leaves
    // behind.
    for (const std::filesystem::path& path : {record_path(), std::filesystem::path(record_path().string() + ".new"),
                                               image, std::filesystem::path(image.string() + ".part"),
                                               signature_path()}) {
        std::error_code error;
        std::filesystem::remove(path, error);
        if (error) return std::unexpected(fmt::format("cannot remove {}: {}", path.string(), error.message()));
    }
    return sync_dir();
}

std::expected<void, std::string> StateStore::sync_dir() const { return sync_folder(dir_); }

}  // namespace agent
