// Start-up failures of the operator process: each ends the process with status 1 after
// "Error: " and the failure's debug form on standard error, before any line of the entry.
#pragma once

#include <expected>
#include <string>

namespace controller_loop {

inline constexpr int startup_failure_status = 1;

struct StartupError {
    std::string debug;
};

// Installs the standard-output logger, coloured unless NO_COLOR is set to a non-empty value.
// Fails when a logger is already installed.
std::expected<void, StartupError> install_process_logger();

// Writes "Error: <debug>\n" to standard error.
void report_startup_error(const StartupError& error);

}  // namespace controller_loop
