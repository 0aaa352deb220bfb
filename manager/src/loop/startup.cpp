#include "startup.hpp"

#include <cerrno>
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
    const std::string report = "Error: " + error.debug + "\n";
    std::string_view rest = report;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace controller_loop
