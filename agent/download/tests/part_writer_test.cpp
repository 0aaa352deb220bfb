/*
 * Checks that a PartWriter stores and hashes the same bytes, both when it continues a file that
 * already holds data and when that data is dropped. A test writes the part file into a TempDir,
 * opens it, gives it to the writer, passes new bytes through the hand_over helper and takes the
 * digest from finish before it commits or settles. The file is read back only after the loop has
 * run out.
 */
#include "part_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "download_test_support.hpp"

namespace download::detail {
namespace {

namespace asio = boost::asio;
using namespace download::testing;

// Runs `body` on a fresh single-threaded I/O context to its end.
template <class Body>
void run_on_loop(Body body) {
    asio::io_context io;
    // io.run() also returns when a coroutine stays suspended with no work pending; the flag tells
    // that apart from a body that reached its end.
    bool finished = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await body(io.get_executor());
        finished = true;
    }, [](std::exception_ptr failed) {
        // Leaves io.run() as an exception, so that a throwing body fails the test.
        if (failed) std::rethrow_exception(failed);
    });
    io.run();
    EXPECT_TRUE(finished);
}

asio::awaitable<void> hand_over(PartWriter& writer, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += PartWriter::buffer_size) {
        auto buffer = co_await writer.next_buffer();
        // The ASSERT macros use a plain return, which a coroutine does not allow; hence an EXPECT
        // followed by co_return.
        EXPECT_TRUE(buffer.has_value());
        if (!buffer) co_return;
        const std::size_t length = std::min(PartWriter::buffer_size, bytes.size() - at);
        std::copy_n(bytes.data() + at, length, buffer->get());
        writer.hand_over(std::move(*buffer), length);
    }
}

TEST(PartWriter, digest_covers_the_kept_bytes_and_those_handed_over_after_them) {
    TempDir dir;
    const std::string kept = made_up_bytes(3 * PartWriter::buffer_size + 17);
    // With N for buffer_size, 11N + 5 bytes less the 3N + 17 kept leave 8N - 12: seven full
    // buffers and a short one, joined to kept bytes that end inside a buffer.
    const std::string arriving = made_up_bytes(11 * PartWriter::buffer_size + 5).substr(kept.size());
    write_file(dir.path() / "os.img.part", kept);
    run_on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
        auto file = PartFile::open(dir.path() / "os.img.part");
        EXPECT_TRUE(file.has_value());
        if (!file) co_return;
        PartWriter writer(std::move(*file), executor);
        EXPECT_EQ(writer.size(), kept.size());
        co_await hand_over(writer, arriving);
        EXPECT_EQ(writer.size(), kept.size() + arriving.size());
        const auto digest = co_await writer.finish();
        EXPECT_TRUE(digest.has_value());
        if (digest) {
            EXPECT_EQ(*digest, sha256_of(kept + arriving));
        }
        EXPECT_TRUE((co_await writer.commit_as(dir.path() / "os.img")).has_value());
    });
    EXPECT_EQ(read_file(dir.path() / "os.img"), kept + arriving);
}

TEST(PartWriter, starting_over_while_kept_bytes_are_hashed_forgets_them) {
    TempDir dir;
    write_file(dir.path() / "os.img.part", made_up_bytes(64 << 20));
    // Two buffers, the second with 3 bytes.
    const std::string fresh = made_up_bytes(PartWriter::buffer_size + 3);
    run_on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
        auto file = PartFile::open(dir.path() / "os.img.part");
        EXPECT_TRUE(file.has_value());
        if (!file) co_return;
        PartWriter writer(std::move(*file), executor);
        EXPECT_TRUE((co_await writer.start_over()).has_value());
        EXPECT_EQ(writer.size(), 0u);
        co_await hand_over(writer, fresh);
        const auto digest = co_await writer.finish();
        EXPECT_TRUE(digest.has_value());
        if (digest) {
            EXPECT_EQ(*digest, sha256_of(fresh));
        }
        EXPECT_TRUE((co_await writer.settle()).has_value());
    });
    // The fresh bytes are far fewer than the 64 MiB before them, so equality also shows that no
    // old tail is left.
    EXPECT_EQ(read_file(dir.path() / "os.img.part"), fresh);
}

}  // namespace
}  // namespace download::detail
