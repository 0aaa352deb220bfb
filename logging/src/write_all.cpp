#include <cerrno>

#include <unistd.h>

#include "logging/logger.hpp"

namespace logging {

// write(2) and errno only, so crash handlers may call it too.
bool write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace logging
