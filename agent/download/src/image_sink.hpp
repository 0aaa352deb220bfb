// Where the bytes of an image go as they arrive: hashed at once (while they are still in the
// cache), gathered in one large buffer and written to the `.part` file in large writes. The digest
// always covers exactly the bytes received, on disk or buffered, so a cut transfer resumes at
// `size()` with a digest that is already right. Progress is reported a few times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "download/image_download.hpp"
#include "part_file.hpp"
#include "sha256_stream.hpp"

namespace download::detail {

using ProgressReport = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

class ImageSink {
public:
    static constexpr std::size_t buffer_size = 256 * 1024;

    // Opens (or creates) the `.part` file and hashes what an earlier call left in it, once.
    static std::expected<ImageSink, std::string> open(std::filesystem::path part_path, ProgressReport progress);

    // Bytes received so far, from this call or an earlier one: where a resumed transfer starts.
    std::uint64_t size() const { return file_.size() + filled_; }
    void set_total(std::optional<std::uint64_t> total) { total_ = total; }
    std::optional<std::uint64_t> total() const { return total_; }

    // Room for the next bytes; never empty.
    std::span<char> space() { return {buffer_.get() + filled_, buffer_size - filled_}; }
    // The first `count` bytes of `space()` have arrived.
    std::expected<void, std::string> take(std::size_t count);
    // Writes out what is buffered, so that the file holds every byte received.
    std::expected<void, std::string> flush();
    // Forgets every byte: the file is emptied and the digest restarts.
    std::expected<void, std::string> start_over();

    // The digest of every byte received; the sink must be flushed first.
    Sha256Digest digest() { return digest_.finish(); }
    std::expected<void, std::string> commit_as(const std::filesystem::path& destination);
    void discard() { file_.remove(); }

private:
    ImageSink(PartFile file, ProgressReport progress);
    std::expected<void, std::string> hash_existing_bytes();
    void report_progress(bool now);

    PartFile file_;
    ProgressReport progress_;
    std::unique_ptr<char[]> buffer_;
    std::size_t filled_ = 0;
    Sha256Stream digest_;
    std::optional<std::uint64_t> total_;
    std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace download::detail
