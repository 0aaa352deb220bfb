/*
 * Joins text and line feed first, so one write_all carries both.
 */
#include "output.hpp"

#include <string>

#include "logging/logger.hpp"

namespace demo {

bool write_line(int fd, std::string_view text) {
    std::string line(text);
    line += '\n';
    return logging::write_all(fd, line);
}

}  // namespace demo
