/*
 * Turns an escaped exception or a crash signal into a line on standard error and an immediate
 * exit. Exceptions pass from the terminate handler through the report builder to the common
 * ending. Signals take a separate path that builds no string, since the heap may be in the middle
 * of a change when one strikes.
 */
#include "fatal_fault.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "logging/logger.hpp"

namespace controller_loop {
namespace {

void write_all(std::string_view text) noexcept { logging::write_all(STDERR_FILENO, text); }

// Rethrowing is how the exception's type is found. Null is answered first because rethrowing a
// null pointer is undefined.
std::string describe(std::exception_ptr fault) noexcept {
    if (!fault) return "no exception";
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

[[noreturn]] void on_terminate() noexcept {
    report_fatal_fault("the process (terminate called)", std::current_exception());
}

// Async-signal-safe: write(2) and _exit(2) only.
extern "C" void on_crash_signal(int signal_number) {
    write_all("fatal fault: the process received signal ");
    // Signal numbers have at most two digits.
    const char digits[2] = {static_cast<char>('0' + signal_number / 10 % 10), static_cast<char>('0' + signal_number % 10)};
    // Signal 11 is written as "11"; signal 6 fills the array with "06", of which only the second
    // character is written.
    write_all(signal_number < 10 ? std::string_view(digits + 1, 1) : std::string_view(digits, 2));
    write_all(" (");
    write_all(sigabbrev_np(signal_number) ? sigabbrev_np(signal_number) : "?");
    write_all(")\n");
    ::_exit(fatal_fault_status);
}

}  // namespace

void end_with_fatal_fault(std::string_view message) noexcept {
    write_all(message);
    write_all("\n");
    std::_Exit(fatal_fault_status);
}

void report_fatal_fault(std::string_view where, std::exception_ptr fault) noexcept {
    std::string report = "fatal fault in ";
    report.append(where);
    report += ": ";
    report += describe(fault);
    end_with_fatal_fault(report);
}

void install_fatal_fault_handlers() {
    std::set_terminate(on_terminate);
    static char alternate_stack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action{};
    action.sa_handler = on_crash_signal;
    // SA_ONSTACK lets the handler run after a stack overflow, when the normal stack has no room
    // left. SA_RESETHAND restores the default action on entry, so a repeat of the signal does not
    // run the handler again.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signal_number, &action, nullptr);
}

}  // namespace controller_loop
