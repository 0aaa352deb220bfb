#include "line_splitter.hpp"

namespace cluster::detail {

void LineSplitter::feed(std::string_view piece) {
    // Drop what was handed out once it is most of the buffer, so a long stream does not grow it.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        searched_ -= start_;
        start_ = 0;
    }
    buffer_.append(piece);
}

std::optional<std::string> LineSplitter::next_line() {
    std::size_t feed_at = buffer_.find('\n', searched_);
    if (feed_at == std::string::npos) {
        searched_ = buffer_.size();
        return std::nullopt;
    }
    std::size_t end = feed_at;
    if (end > start_ && buffer_[end - 1] == '\r') --end;
    std::string line = buffer_.substr(start_, end - start_);
    start_ = feed_at + 1;
    searched_ = start_;
    return line;
}

std::optional<std::string> LineSplitter::finish() {
    std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = searched_ = 0;
    if (rest.empty() || rest == "\r") return std::nullopt;
    return rest;
}

}  // namespace cluster::detail
