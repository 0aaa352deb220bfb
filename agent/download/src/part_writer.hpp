// Writing and hashing the bytes of a download on a thread of their own, beside the transfer. The
// event-loop thread fills buffers and hands them over; a worker appends each to the `.part` file
// and adds it to the SHA-256, in order. A few buffers of fixed size bound the memory, and a disk
// slower than the network slows the transfer down instead of piling bytes up. Every other file
// operation also runs on the worker: hashing what an earlier process left (seconds per GB), and
// syncing and renaming the finished file. So the loop, which the agent's watches share, never
// waits for the disk or the digest. Used by one coroutine at a time, on the loop's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "download/image_download.hpp"
#include "part_file.hpp"

namespace download::detail {

class PartWriter {
public:
    static constexpr std::size_t buffer_size = 128 * 1024;
    static constexpr std::size_t buffer_count = 4;
    using Buffer = std::unique_ptr<char[]>;

    // Starts the worker, which first hashes the bytes already in `file`; more bytes can be handed
    // over at once, as they come after those.
    PartWriter(PartFile file, boost::asio::any_io_executor executor);
    // Stops the worker after the job it is on (a hash of kept bytes stops at once); what is
    // still queued is dropped.
    ~PartWriter();
    PartWriter(PartWriter&&) noexcept;
    PartWriter& operator=(PartWriter&&) = delete;
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    // The file's size once all that was handed over is written.
    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

    // An empty buffer of `buffer_size` bytes, when one is free now.
    std::optional<Buffer> try_buffer();
    // An empty buffer, waiting while all are with the worker; the worker's failure, if it failed.
    boost::asio::awaitable<std::expected<Buffer, std::string>> next_buffer();
    // The first `length` bytes of `buffer` are the file's next bytes. After a failure they are
    // dropped, until `start_over`.
    void hand_over(Buffer buffer, std::size_t length);

    // Waits until all that was handed over is written and hashed.
    boost::asio::awaitable<std::expected<void, std::string>> settle();
    // Empties the file and restarts the digest, also after a failure; stops a hash of kept bytes.
    boost::asio::awaitable<std::expected<void, std::string>> start_over();
    // The digest of every byte of the file; it restarts after.
    boost::asio::awaitable<std::expected<Sha256Digest, std::string>> finish();
    boost::asio::awaitable<std::expected<void, std::string>> commit_as(std::filesystem::path destination);
    boost::asio::awaitable<void> remove();

    struct Shared;

private:
    template <class Result, class Job>
    boost::asio::awaitable<Result> run(Job job);
    boost::asio::awaitable<void> wait_for_job(std::uint64_t job);

    std::shared_ptr<Shared> shared_;
    std::thread worker_;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    std::size_t buffers_made_ = 0;
};

}  // namespace download::detail
