#include "line_splitter.hpp"

namespace cluster::detail {

void LineSplitter::feed(std::string_view piece) {
    if (overlong_) return;
    // Drop what was handed out once it is most of the buffer, so a long stream does not grow it.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        searched_ -= start_;
        start_ = 0;
    }
    buffer_.append(piece);
}

std::optional<std::string> LineSplitter::next_line() {
    if (overlong_) return std::nullopt;
    std::size_t feed_at = buffer_.find('\n', searched_);
    if (feed_at == std::string::npos) {
        searched_ = buffer_.size();
        // One byte more than the bound may be the carriage return before a line feed yet to come.
        if (buffer_.size() > start_ && too_long(buffer_.size() - start_ - 1)) give_up();
        return std::nullopt;
    }
    std::size_t end = feed_at;
    if (end > start_ && buffer_[end - 1] == '\r') --end;
    if (too_long(end - start_)) {
        give_up();
        return std::nullopt;
    }
    std::string line = buffer_.substr(start_, end - start_);
    start_ = feed_at + 1;
    searched_ = start_;
    return line;
}

std::optional<std::string> LineSplitter::finish() {
    if (overlong_) return std::nullopt;
    std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = searched_ = 0;
    if (rest.empty() || rest == "\r") return std::nullopt;
    if (too_long(rest.size())) {
        give_up();
        return std::nullopt;
    }
    return rest;
}

void LineSplitter::give_up() {
    overlong_ = true;
    std::string().swap(buffer_);
    start_ = searched_ = 0;
}

}  // namespace cluster::detail
