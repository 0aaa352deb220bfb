// Where the bytes of an image go as they arrive: gathered in large buffers on the loop's thread
// and handed to a PartWriter, which appends them to the `.part` file and hashes them on its own
// thread. The digest always covers exactly the bytes received, so a cut transfer resumes at
// `size()` with a digest that is already right. Progress is reported a few times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "download/image_download.hpp"
#include "part_writer.hpp"

namespace download::detail {

using ProgressReport = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

class ImageSink {
public:
    static constexpr std::size_t buffer_size = PartWriter::buffer_size;

    // Opens (or creates) the `.part` file; what an earlier call left in it is hashed once, on the
    // writer's thread, while the transfer goes on.
    static std::expected<ImageSink, std::string> open(std::filesystem::path part_path, ProgressReport progress,
                                                      boost::asio::any_io_executor executor);

    // Bytes received so far, from this call or an earlier one: where a resumed transfer starts.
    std::uint64_t size() const { return writer_.size() + filled_; }
    // The folder the file grows in: where free space counts.
    std::filesystem::path folder() const { return writer_.path().parent_path(); }
    void set_total(std::optional<std::uint64_t> total) { total_ = total; }
    std::optional<std::uint64_t> total() const { return total_; }

    // Room for the next bytes; never empty.
    std::span<char> space() { return {buffer_.get() + filled_, buffer_size - filled_}; }
    // The first `count` bytes of `space()` have arrived. When this fills the buffer, `pass_on`
    // must come before the next `space()`.
    void take(std::size_t count);
    bool full() const { return filled_ == buffer_size; }
    // Hands the full buffer to the writer and takes the next one, waiting while all are busy.
    boost::asio::awaitable<std::expected<void, std::string>> pass_on();
    // Hands over what is buffered and waits until the file holds every byte received.
    boost::asio::awaitable<std::expected<void, std::string>> flush();
    // Forgets every byte: the file is emptied and the digest restarts.
    boost::asio::awaitable<std::expected<void, std::string>> start_over();

    // The digest of every byte received (flushed first); it restarts after.
    boost::asio::awaitable<std::expected<Sha256Digest, std::string>> digest();
    boost::asio::awaitable<std::expected<void, std::string>> commit_as(std::filesystem::path destination);
    // Deletes the file; best effort, as it runs on paths that already failed.
    boost::asio::awaitable<void> discard() { co_await writer_.remove(); }

private:
    ImageSink(PartWriter writer, PartWriter::Buffer buffer, ProgressReport progress);
    void report_progress(bool now);

    PartWriter writer_;
    PartWriter::Buffer buffer_;
    std::size_t filled_ = 0;
    ProgressReport progress_;
    std::optional<std::uint64_t> total_;
    std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace download::detail
