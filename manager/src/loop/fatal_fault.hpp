// Fatal faults: an exception or a crash that escapes a reconcile task or the loop. Swallowing
// one would leave its object counted as running forever, so the process reports it on standard
// error and ends at once with status 101.
#pragma once

#include <exception>
#include <string_view>

namespace controller_loop {

inline constexpr int fatal_fault_status = 101;

// Writes the message and a newline to standard error and ends the process with 101 at once.
[[noreturn]] void end_with_fatal_fault(std::string_view message) noexcept;

// "fatal fault in <where>: <what the exception says>", then as above.
[[noreturn]] void report_fatal_fault(std::string_view where, std::exception_ptr fault) noexcept;

// A terminate handler and handlers for the crash signals that report and end with 101.
void install_fatal_fault_handlers();

}  // namespace controller_loop
