/*
 * Bridges the caller's reads and the writer's thread with one buffer at a time: `take` counts
 * bytes that landed in it, and `pass_on` trades it for a free one. The writer sees only what was
 * handed over, so `flush` and `digest` pass on a partly filled buffer first. `commit_as` does not,
 * so one of them must come before it.
 */
#include "image_sink.hpp"

#include <cstdlib>
#include <utility>

namespace download::detail {

namespace {

namespace asio = boost::asio;

constexpr auto progress_interval = std::chrono::milliseconds(250);

}  // namespace

ImageSink::ImageSink(PartWriter writer, PartWriter::Buffer buffer, ProgressReport progress)
    : writer_(std::move(writer)), buffer_(std::move(buffer)), progress_(std::move(progress)) {}

std::expected<ImageSink, std::string> ImageSink::open(std::filesystem::path part_path, ProgressReport progress,
                                                      asio::any_io_executor executor) {
    auto file = PartFile::open(std::move(part_path));
    if (!file) return std::unexpected(file.error());
    PartWriter writer(std::move(*file), std::move(executor));
    auto buffer = writer.try_buffer();
    if (!buffer) std::abort();  // a new writer has every buffer free
    return ImageSink(std::move(writer), std::move(*buffer), std::move(progress));
}

void ImageSink::take(std::size_t count) {
    filled_ += count;
    report_progress(false);
}

asio::awaitable<std::expected<void, std::string>> ImageSink::pass_on() {
    if (filled_ > 0) {
        // The count drops to 0 as the writer's size grows by the same amount, so `size()` stays
        // steady: 1000 written plus 200 buffered is 1200 before and after.
        writer_.hand_over(std::move(buffer_), std::exchange(filled_, 0));
        auto next = co_await writer_.next_buffer();
        if (!next) co_return std::unexpected(std::move(next.error()));
        buffer_ = std::move(*next);
    }
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> ImageSink::flush() {
    if (auto passed = co_await pass_on(); !passed) co_return passed;
    co_return co_await writer_.settle();
}

asio::awaitable<std::expected<void, std::string>> ImageSink::start_over() {
    filled_ = 0;
    co_return co_await writer_.start_over();
}

asio::awaitable<std::expected<Sha256Digest, std::string>> ImageSink::digest() {
    if (auto passed = co_await pass_on(); !passed) co_return std::unexpected(std::move(passed.error()));
    co_return co_await writer_.finish();
}

asio::awaitable<std::expected<void, std::string>> ImageSink::commit_as(std::filesystem::path destination) {
    // Forced, so the last count is reported even within the interval; it goes out before the
    // commit's outcome is known.
    report_progress(true);
    co_return co_await writer_.commit_as(std::move(destination));
}

void ImageSink::report_progress(bool now) {
    if (!progress_) return;
    const auto at = std::chrono::steady_clock::now();
    if (!now && at - last_report_ < progress_interval) return;
    // Only reports that are made move this time: after one at 0 ms, calls at 100 and 200 ms are
    // skipped and one at 260 ms passes.
    last_report_ = at;
    progress_(size(), total_);
}

}  // namespace download::detail
