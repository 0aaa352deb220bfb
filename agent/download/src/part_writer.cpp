#include "part_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sha256_stream.hpp"

namespace download::detail {

namespace asio = boost::asio;
using Buffer = PartWriter::Buffer;

struct PartWriter::Shared {
    Shared(PartFile part, asio::any_io_executor executor) : file(std::move(part)), loop(executor), wake(executor) {}

    // The worker's own: only jobs, which run on the worker's thread, touch these.
    PartFile file;
    Sha256Stream digest;
    std::optional<std::string> worker_failure;

    std::mutex queue_guard;  // guards the members below it, up to `abandon_hash`
    std::condition_variable queued;
    std::deque<std::move_only_function<void(Shared&)>> jobs;
    std::uint64_t jobs_given = 0;
    std::uint64_t jobs_done = 0;
    std::vector<Buffer> spare;
    std::optional<std::string> failure;  // the worker's failure, as the loop sees it
    bool stopping = false;
    bool loop_waiting = false;

    // Lets a long hash of kept bytes stop between blocks.
    std::atomic<bool> abandon_hash{false};

    // The loop waits on `wake`, which belongs to the loop's thread: the worker cancels it through a
    // post to `loop` (set once, then only read) when a job ends.
    asio::any_io_executor loop;
    asio::steady_timer wake;
};

namespace {

using Shared = PartWriter::Shared;

// A write that failed leaves the file short of the digest: both start again, and bytes handed
// over after it are dropped until the loop starts over.
void fail(Shared& shared, std::string message) {
    (void)shared.file.truncate();
    shared.digest.restart();
    shared.worker_failure = message;
    std::lock_guard lock(shared.queue_guard);
    shared.failure = std::move(message);
}

std::expected<void, std::string> worker_outcome(const Shared& shared) {
    if (shared.worker_failure) return std::unexpected(*shared.worker_failure);
    return {};
}

void hash_kept_bytes(Shared& shared) {
    const std::uint64_t kept = shared.file.size();
    auto block = std::make_unique_for_overwrite<char[]>(PartWriter::buffer_size);
    std::uint64_t offset = 0;
    while (offset < kept) {
        if (shared.abandon_hash) return;
        auto got = shared.file.read_at(offset, {block.get(), PartWriter::buffer_size});
        if (!got) return fail(shared, got.error());
        if (*got == 0) break;
        shared.digest.update({block.get(), *got});
        offset += *got;
    }
    // The loop asked from byte `kept` on: the file may not be shorter than that.
    if (offset != kept) fail(shared, fmt::format("{} shrank while it was read back", shared.file.path().string()));
}

void append(Shared& shared, Buffer buffer, std::size_t length) {
    if (!shared.worker_failure) {
        shared.digest.update({buffer.get(), length});
        if (auto written = shared.file.append({buffer.get(), length}); !written) fail(shared, written.error());
    }
    std::lock_guard lock(shared.queue_guard);
    shared.spare.push_back(std::move(buffer));
}

void work(Shared& shared, std::weak_ptr<Shared> weak) {
    std::unique_lock lock(shared.queue_guard);
    for (;;) {
        shared.queued.wait(lock, [&] { return shared.stopping || !shared.jobs.empty(); });
        if (shared.stopping) return;
        auto job = std::move(shared.jobs.front());
        shared.jobs.pop_front();
        lock.unlock();
        job(shared);
        job = nullptr;  // a buffer it held goes back before the loop is told
        lock.lock();
        ++shared.jobs_done;
        if (shared.loop_waiting) {
            shared.loop_waiting = false;
            asio::post(shared.loop, [weak] {
                if (auto alive = weak.lock()) alive->wake.cancel();
            });
        }
    }
}

}  // namespace

PartWriter::PartWriter(PartFile file, asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>(std::move(file), std::move(executor))),
      path_(shared_->file.path()),
      size_(shared_->file.size()) {
    if (size_ > 0) {
        shared_->jobs.emplace_back(hash_kept_bytes);
        shared_->jobs_given = 1;
    }
    worker_ = std::thread(work, std::ref(*shared_), std::weak_ptr<Shared>(shared_));
}

PartWriter::PartWriter(PartWriter&& other) noexcept
    : shared_(std::move(other.shared_)),
      worker_(std::move(other.worker_)),
      path_(std::move(other.path_)),
      size_(other.size_),
      buffers_made_(other.buffers_made_) {}

PartWriter::~PartWriter() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->queue_guard);
        shared_->stopping = true;
        shared_->loop_waiting = false;  // nothing is posted to the loop from now on
    }
    shared_->abandon_hash = true;
    shared_->queued.notify_one();
    worker_.join();
}

// Callers name the job before `co_await run(...)`: GCC 12 destroys a lambda temporary inside a
// co_await expression twice when it captures an object with a destructor.
template <class Result, class Job>
asio::awaitable<Result> PartWriter::run(Job job) {
    auto result = std::make_shared<std::optional<Result>>();
    std::uint64_t number = 0;
    {
        std::lock_guard lock(shared_->queue_guard);
        shared_->jobs.emplace_back(
            [result, job = std::move(job)](Shared& shared) mutable { result->emplace(job(shared)); });
        number = ++shared_->jobs_given;
    }
    shared_->queued.notify_one();
    co_await wait_for_job(number);
    co_return std::move(**result);
}

asio::awaitable<void> PartWriter::wait_for_job(std::uint64_t job) {
    for (;;) {
        {
            std::lock_guard lock(shared_->queue_guard);
            if (shared_->jobs_done >= job) break;
            shared_->loop_waiting = true;
        }
        // The worker's post cannot run before this wait starts: both are on the loop's thread.
        shared_->wake.expires_at(asio::steady_timer::time_point::max());
        co_await shared_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

std::optional<Buffer> PartWriter::try_buffer() {
    {
        std::lock_guard lock(shared_->queue_guard);
        if (!shared_->spare.empty()) {
            Buffer buffer = std::move(shared_->spare.back());
            shared_->spare.pop_back();
            return buffer;
        }
    }
    if (buffers_made_ == buffer_count) return std::nullopt;
    ++buffers_made_;
    return std::make_unique_for_overwrite<char[]>(buffer_size);
}

asio::awaitable<std::expected<Buffer, std::string>> PartWriter::next_buffer() {
    for (;;) {
        {
            std::lock_guard lock(shared_->queue_guard);
            if (shared_->failure) co_return std::unexpected(*shared_->failure);
        }
        if (auto buffer = try_buffer()) co_return std::move(*buffer);
        {
            std::lock_guard lock(shared_->queue_guard);
            if (!shared_->spare.empty()) continue;
            shared_->loop_waiting = true;
        }
        shared_->wake.expires_at(asio::steady_timer::time_point::max());
        co_await shared_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void PartWriter::hand_over(Buffer buffer, std::size_t length) {
    size_ += length;
    {
        std::lock_guard lock(shared_->queue_guard);
        shared_->jobs.emplace_back([buffer = std::move(buffer), length](Shared& shared) mutable {
            append(shared, std::move(buffer), length);
        });
        ++shared_->jobs_given;
    }
    shared_->queued.notify_one();
}

asio::awaitable<std::expected<void, std::string>> PartWriter::settle() {
    auto outcome = [](Shared& shared) { return worker_outcome(shared); };
    co_return co_await run<std::expected<void, std::string>>(std::move(outcome));
}

asio::awaitable<std::expected<void, std::string>> PartWriter::start_over() {
    size_ = 0;
    shared_->abandon_hash = true;
    auto empty = [](Shared& shared) -> std::expected<void, std::string> {
        shared.abandon_hash = false;
        shared.digest.restart();
        shared.worker_failure.reset();
        {
            std::lock_guard lock(shared.queue_guard);
            shared.failure.reset();
        }
        if (auto emptied = shared.file.truncate(); !emptied) {
            fail(shared, emptied.error());
            return emptied;
        }
        return {};
    };
    co_return co_await run<std::expected<void, std::string>>(std::move(empty));
}

asio::awaitable<std::expected<Sha256Digest, std::string>> PartWriter::finish() {
    auto digest = [](Shared& shared) -> std::expected<Sha256Digest, std::string> {
        if (shared.worker_failure) return std::unexpected(*shared.worker_failure);
        return shared.digest.finish();
    };
    co_return co_await run<std::expected<Sha256Digest, std::string>>(std::move(digest));
}

asio::awaitable<std::expected<void, std::string>> PartWriter::commit_as(std::filesystem::path destination) {
    auto commit = [destination = std::move(destination)](Shared& shared) -> std::expected<void, std::string> {
        if (shared.worker_failure) return std::unexpected(*shared.worker_failure);
        return shared.file.commit_as(destination);
    };
    co_return co_await run<std::expected<void, std::string>>(std::move(commit));
}

asio::awaitable<void> PartWriter::remove() {
    shared_->abandon_hash = true;
    auto remove_file = [](Shared& shared) {
        shared.file.remove();
        return true;
    };
    co_await run<bool>(std::move(remove_file));
}

}  // namespace download::detail
