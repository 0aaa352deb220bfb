// The chunked framing of a streamed answer as the real server's HTTP layer makes it: writes go
// through a 2048-byte buffer, so several small watch events share one chunk and a large one is
// split across chunks; a write larger than the buffer while the buffer is empty becomes one chunk
// of its own; a flush (when the watch's queue is empty) ends the current chunk. Beast-free, so the
// framing is tested without a socket.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace testcluster {

class ChunkPacker {
public:
    static constexpr std::size_t buffer_size = 2048;

    void write(std::string_view bytes) {
        while (bytes.size() > buffer_size - buffered_.size()) {
            if (buffered_.empty()) {
                emit(bytes);
                return;
            }
            std::size_t taken = buffer_size - buffered_.size();
            buffered_.append(bytes.substr(0, taken));
            bytes.remove_prefix(taken);
            flush();
        }
        buffered_.append(bytes);
    }

    void flush() {
        if (buffered_.empty()) return;
        emit(buffered_);
        buffered_.clear();
    }

    // The framed chunks made so far, handed over for writing.
    std::string take_framed() { return std::exchange(framed_, {}); }
    std::size_t framed_size() const { return framed_.size(); }

private:
    void emit(std::string_view data) {
        framed_ += fmt::format("{:x}\r\n", data.size());
        framed_ += data;
        framed_ += "\r\n";
    }

    std::string buffered_;
    std::string framed_;
};

}  // namespace testcluster
