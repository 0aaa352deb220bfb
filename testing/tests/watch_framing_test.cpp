// How a watch stream is cut into chunks and when its bookmarks come, without a socket.
#include "bookmark_schedule.hpp"
#include "chunk_packer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace testcluster {
namespace {

// The chunk sizes of framed chunked output, in order.
std::vector<std::size_t> chunk_sizes(std::string framed) {
    std::vector<std::size_t> sizes;
    while (!framed.empty()) {
        auto line_end = framed.find("\r\n");
        std::size_t size = std::stoul(framed.substr(0, line_end), nullptr, 16);
        sizes.push_back(size);
        framed.erase(0, line_end + 2 + size + 2);
    }
    return sizes;
}

TEST(ChunkPacker, packs_queued_events_into_shared_chunks_and_splits_large_ones) {
    struct Row {
        const char* name;
        std::vector<std::size_t> writes;  // sizes of successive writes, then one flush
        std::vector<std::size_t> chunks;
    };
    const Row rows[] = {
        {"small events share one chunk", {300, 300, 300}, {900}},
        {"an event crossing the buffer's end is split", {1500, 1000}, {2048, 452}},
        {"a large event into an empty buffer is one chunk", {5000, 10}, {5000, 10}},
        {"a large event after a small one fills the buffer first", {100, 5000}, {2048, 3052}},
        {"exactly the buffer stays until the flush", {2048}, {2048}},
        {"nothing written makes no chunk", {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ChunkPacker packer;
        std::string body;
        for (std::size_t size : row.writes) {
            std::string line(size, 'x');
            packer.write(line);
            body += line;
        }
        packer.flush();
        std::string framed = packer.take_framed();
        EXPECT_EQ(chunk_sizes(framed), row.chunks);
        std::string joined;  // the chunks carry the bytes unchanged, in order
        for (std::size_t at = 0; at < framed.size();) {
            auto line_end = framed.find("\r\n", at);
            std::size_t size = std::stoul(framed.substr(at, line_end - at), nullptr, 16);
            joined += framed.substr(line_end + 2, size);
            at = line_end + 2 + size + 2;
        }
        EXPECT_EQ(joined, body);
    }
}

TEST(BookmarkSchedule, comes_each_interval_and_once_two_seconds_before_the_deadline) {
    using namespace std::chrono_literals;
    const auto start = BookmarkSchedule::Clock::time_point{} + 1000s;
    BookmarkSchedule schedule{start, start + 290s, 60s};
    std::vector<std::chrono::seconds> due;
    for (int i = 0; i < 6; ++i) {
        auto next = schedule.next();
        due.push_back(std::chrono::duration_cast<std::chrono::seconds>(next - start));
        schedule.sent(next);
    }
    EXPECT_EQ(due, (std::vector<std::chrono::seconds>{60s, 120s, 180s, 240s, 288s, 348s}));

    // A watch shorter than the lead gets its bookmark at once.
    BookmarkSchedule short_watch{start, start + 1s, 60s};
    EXPECT_LE(short_watch.next(), start);
}

}  // namespace
}  // namespace testcluster
