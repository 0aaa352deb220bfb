/*
 * Adds ANSI colour codes to text when standard output is a terminal and the environment allows
 * colours.
 */
#include "style.hpp"

#include <unistd.h>

#include "logging/logger.hpp"

namespace kubectl_nodeos {

Style Style::for_stdout() { return Style(isatty(STDOUT_FILENO) == 1 && logging::colours_from_environment()); }

std::string Style::wrap(std::string_view code, std::string_view text) const {
    // Empty text gets no codes.
    if (!colours_ || text.empty()) return std::string(text);
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace kubectl_nodeos
