/*
 * Runs the standard-output sink against real pipes put in place of descriptor 1. One test has
 * several threads write lines too long for a single atomic pipe write and checks that none is
 * mixed with another; the other makes the write fail and checks that the sink reports it.
 */
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logging/logger.hpp"

namespace logging {
namespace {

// Points standard output at a pipe for the test's lifetime and drains it on a thread.
class StdoutPipe {
public:
    StdoutPipe() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        saved_ = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        // Descriptor 1 is now the sole write end; a second one left open would keep the reader
        // from seeing end of file.
        close(fds[1]);
        read_end_ = fds[0];
        reader_ = std::thread([this] {
            char buffer[65536];
            ssize_t n;
            while ((n = read(read_end_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
        });
    }
    std::string finish() {
        // Replacing descriptor 1 closes the last write end, so the reader's read returns 0 and its
        // loop ends; joining before this step would wait forever.
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        reader_.join();
        close(read_end_);
        return text_;
    }

private:
    int saved_ = -1;
    int read_end_ = -1;
    std::thread reader_;
    std::string text_;
};

TEST(StdoutSink, long_lines_from_many_threads_arrive_whole) {
    auto sink = make_stdout_sink();
    StdoutPipe pipe;
    constexpr int threads = 8;
    constexpr int lines_per_thread = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // Thread t writes its own letter at its own length: thread 2 sends 10002 times 'c', so a
        // mixed line shows by its letters or its length.
        writers.emplace_back([&sink, t] {
            // Longer than PIPE_BUF, so one write(2) may not carry it all.
            std::string line(10000 + t, static_cast<char>('a' + t));
            line += '\n';
            for (int i = 0; i < lines_per_thread; ++i) ASSERT_TRUE(sink->write(line));
        });
    }
    for (auto& writer : writers) writer.join();
    std::string text = pipe.finish();

    int seen = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string_view line(text.data() + start, end - start);
        int t = line.front() - 'a';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_EQ(line.size(), static_cast<std::size_t>(10000 + t));
        EXPECT_EQ(line.find_first_not_of(line.front()), std::string_view::npos) << "interleaved line";
        ++seen;
        start = end + 1;
    }
    EXPECT_EQ(seen, threads * lines_per_thread);
}

TEST(StdoutSink, a_closed_standard_output_is_reported_as_a_failed_write) {
    auto sink = make_stdout_sink();
    int saved = dup(STDOUT_FILENO);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    // With no reader left, a write raises SIGPIPE, which by default ends the process; ignored, the
    // write fails with EPIPE and write_all returns false.
    signal(SIGPIPE, SIG_IGN);
    bool written = sink->write("lost\n");
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_FALSE(written);
}

}  // namespace
}  // namespace logging
