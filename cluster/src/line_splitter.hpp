// Cuts a watch answer body into lines as its pieces arrive: at each line feed, dropping a carriage
// return just before it; at the end of the body the rest is one more line unless it is empty or a
// lone carriage return. Lines have no length limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cluster::detail {

class LineSplitter {
public:
    void feed(std::string_view piece);
    // The next complete line, or none until more of the body arrives.
    std::optional<std::string> next_line();
    // At the end of the body: the bytes after the last line feed, if they form a line.
    std::optional<std::string> finish();

private:
    std::string buffer_;
    std::size_t start_ = 0;      // first byte not yet handed out
    std::size_t searched_ = 0;   // bytes before this position hold no line feed
};

}  // namespace cluster::detail
