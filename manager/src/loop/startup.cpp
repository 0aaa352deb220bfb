/*
 * Turns a refused logger installation into a StartupError that already holds its debug text, and
 * prints such an error for the process's failing exit.
 */
#include "startup.hpp"

#include <string_view>

#include <unistd.h>

#include "jsonread/decode_error.hpp"
#include "logging/logger.hpp"

namespace controller_loop {

std::expected<void, StartupError> install_process_logger() {
    auto installed = logging::install(logging::make_stdout_sink(), logging::colours_from_environment());
    if (!installed) {
        return std::unexpected(StartupError{"LoggerInstall(InstallError { message: " +
                                            jsonread::debug_quote(installed.error().message) + " })"});
    }
    return {};
}

void report_startup_error(const StartupError& error) {
    // Written straight to the descriptor, since the logger may be the very thing that failed to
    // install.
    logging::write_all(STDERR_FILENO, "Error: " + error.debug + "\n");
}

}  // namespace controller_loop
