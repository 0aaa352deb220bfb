// Cuts a watch answer body into lines as its pieces arrive: at each line feed, dropping a carriage
// return just before it; at the end of the body the rest is one more line unless it is empty or a
// lone carriage return. With a bound, a line longer than it is never held whole: the splitter
// drops what it holds, says so, and hands out nothing more.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cluster::detail {

class LineSplitter {
public:
    // `longest_line`: the most bytes of one line, its line feed and carriage return not counted.
    explicit LineSplitter(std::optional<std::size_t> longest_line = std::nullopt) : longest_line_(longest_line) {}

    void feed(std::string_view piece);
    // The next complete line, or none until more of the body arrives (or after a line too long).
    std::optional<std::string> next_line();
    // At the end of the body: the bytes after the last line feed, if they form a line.
    std::optional<std::string> finish();
    // A line longer than the bound was met.
    bool overlong() const { return overlong_; }
    const std::optional<std::size_t>& longest_line() const { return longest_line_; }

private:
    bool too_long(std::size_t length) const { return longest_line_ && length > *longest_line_; }
    void give_up();

    std::optional<std::size_t> longest_line_;
    std::string buffer_;
    std::size_t start_ = 0;      // first byte not yet handed out
    std::size_t searched_ = 0;   // bytes before this position hold no line feed
    bool overlong_ = false;
};

}  // namespace cluster::detail
