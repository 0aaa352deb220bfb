#include "image_sink.hpp"

#include <utility>

namespace download::detail {

namespace {

constexpr auto progress_interval = std::chrono::milliseconds(250);

}  // namespace

ImageSink::ImageSink(PartFile file, ProgressReport progress)
    : file_(std::move(file)),
      progress_(std::move(progress)),
      buffer_(std::make_unique_for_overwrite<char[]>(buffer_size)) {}

std::expected<ImageSink, std::string> ImageSink::open(std::filesystem::path part_path, ProgressReport progress) {
    auto file = PartFile::open(std::move(part_path));
    if (!file) return std::unexpected(file.error());
    ImageSink sink(std::move(*file), std::move(progress));
    if (auto hashed = sink.hash_existing_bytes(); !hashed) return std::unexpected(hashed.error());
    return sink;
}

// Bytes from an earlier call are hashed once, here; from then on the digest grows with each
// arrival. Saving the digest state beside the file instead would need OpenSSL's internal
// SHA-256 state, which EVP does not export, and a file that could disagree with the `.part` after
// a crash; reading the file back costs a fraction of what downloading it did.
std::expected<void, std::string> ImageSink::hash_existing_bytes() {
    const std::uint64_t existing = file_.size();
    for (std::uint64_t offset = 0; offset < existing;) {
        auto got = file_.read_at(offset, {buffer_.get(), buffer_size});
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;  // the file shrank under us; what was read is what counts
        digest_.update({buffer_.get(), *got});
        offset += *got;
    }
    if (digest_.bytes_hashed() != existing) {
        // Keep the file and the digest in step: drop what could not be read.
        if (auto emptied = start_over(); !emptied) return emptied;
    }
    return {};
}

std::expected<void, std::string> ImageSink::take(std::size_t count) {
    digest_.update({buffer_.get() + filled_, count});
    filled_ += count;
    if (filled_ == buffer_size) {
        if (auto written = flush(); !written) return written;
    }
    report_progress(false);
    return {};
}

std::expected<void, std::string> ImageSink::flush() {
    auto written = file_.append({buffer_.get(), filled_});
    filled_ = 0;
    // A failed write leaves the file short of the digest; the file is then useless as a start.
    if (!written) (void)start_over();
    return written;
}

std::expected<void, std::string> ImageSink::start_over() {
    filled_ = 0;
    digest_.restart();
    return file_.truncate();
}

std::expected<void, std::string> ImageSink::commit_as(const std::filesystem::path& destination) {
    report_progress(true);
    return file_.commit_as(destination);
}

void ImageSink::report_progress(bool now) {
    if (!progress_) return;
    const auto at = std::chrono::steady_clock::now();
    if (!now && at - last_report_ < progress_interval) return;
    last_report_ = at;
    progress_(size(), total_);
}

}  // namespace download::detail
