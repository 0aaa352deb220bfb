/*
 * Checks how a stream of byte pieces is cut into text lines, with and without a bound on line
 * length. The table tests go through one helper that feeds a piece, drains the finished lines, and
 * asks for the unterminated rest after the last piece. Two further tests drive the splitter
 * directly, because they look at its state between feeds or over a long run.
 */
#include "line_splitter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cluster::detail {
namespace {

// Drains after each piece, so a line cut between pieces has to survive inside the splitter. The
// overlong flag becomes a final marker entry, which lets one vector comparison cover both the
// lines and the flag.
std::vector<std::string> split(const std::vector<std::string>& pieces,
                               std::optional<std::size_t> longest_line = std::nullopt) {
    LineSplitter splitter(longest_line);
    std::vector<std::string> lines;
    for (const auto& piece : pieces) {
        splitter.feed(piece);
        while (auto line = splitter.next_line()) lines.push_back(*line);
    }
    if (auto rest = splitter.finish()) lines.push_back(*rest);
    if (splitter.overlong()) lines.push_back("<overlong>");
    return lines;
}

TEST(LineSplitter, cuts_lines_across_pieces_and_handles_the_end_of_the_body) {
    using Lines = std::vector<std::string>;
    struct Row {
        std::string name;
        Lines pieces;
        Lines lines;
    } rows[] = {
        {"one piece, two lines", {"a\nb\n"}, {"a", "b"}},
        {"CRLF reads like LF", {"a\r\nb\r\n"}, {"a", "b"}},
        {"CR split from its LF", {"a\r", "\nb\n"}, {"a", "b"}},
        {"line spread over pieces", {"{\"ty", "pe\":", "1}\n"}, {"{\"type\":1}"}},
        {"empty line kept for the reader", {"a\n\nb\n"}, {"a", "", "b"}},
        {"rest without line feed is a line", {"a\nlast"}, {"a", "last"}},
        {"lone CR at the end is nothing", {"a\n\r"}, {"a"}},
        {"CR inside a line stays", {"a\rb\n"}, {"a\rb"}},
        {"empty body", {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(split(row.pieces), row.lines);
    }
}

TEST(LineSplitter, a_line_past_the_bound_ends_the_lines_whatever_its_framing) {
    using Lines = std::vector<std::string>;
    // With the bound of 4, "abcd\nabcde\nok\n" gives "abcd" and then the marker: the five bytes of
    // "abcde" pass the bound, and "ok" behind them is not delivered.
    struct Row {
        std::string name;
        Lines pieces;
        Lines lines;
    } rows[] = {
        {"lines at the bound pass", {"abcd\n", "wxyz\r\n"}, {"abcd", "wxyz"}},
        {"a whole line past it", {"abcd\nabcde\nok\n"}, {"abcd", "<overlong>"}},
        {"a line growing past it over pieces", {"ab", "cd", "e", "f\nok\n"}, {"<overlong>"}},
        {"a carriage return is not counted", {"abcd\r", "\nok\n"}, {"abcd", "ok"}},
        {"the unterminated rest past it", {"ok\nabcde"}, {"ok", "<overlong>"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(split(row.pieces, 4), row.lines);
    }
}

TEST(LineSplitter, an_endless_line_ends_as_overlong_and_nothing_after_it_is_handed_out) {
    LineSplitter splitter(1024);
    const std::string piece(100, 'x');
    // The eleventh piece brings the line to 1100 bytes and over the bound. next_line() is empty
    // before and after that point, so the flag alone tells a waiting splitter from a stopped one.
    for (int i = 0; i < 100; ++i) {
        splitter.feed(piece);
        EXPECT_FALSE(splitter.next_line());
    }
    EXPECT_TRUE(splitter.overlong());
    splitter.feed("\n{}\n");
    EXPECT_FALSE(splitter.next_line());
    EXPECT_FALSE(splitter.finish());
}

TEST(LineSplitter, long_streams_do_not_lose_bytes_when_the_buffer_is_compacted) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) {
        // Leaves "half-" without its line feed, so the next feed has to join onto kept bytes.
        splitter.feed("line-" + std::to_string(i) + "\nhalf-");
        splitter.feed(std::to_string(i) + "\n");
        while (auto line = splitter.next_line()) lines.push_back(*line);
    }
    ASSERT_EQ(lines.size(), 2000u);
    EXPECT_EQ(lines[1998], "line-999");
    EXPECT_EQ(lines[1999], "half-999");
}

}  // namespace
}  // namespace cluster::detail
