/*
 * Checks that installing the process logger fails with an error value, not a crash, when a global
 * logger is already in place.
 */
#include "startup.hpp"

#include <gtest/gtest.h>

#include "logging/capture_sink.hpp"

namespace controller_loop {
namespace {

TEST(Startup, installing_the_logger_a_second_time_is_a_start_up_error_with_its_debug_text) {
    // This takes the global place first, so the install below is the second.
    logging::install_capture_sink();
    auto installed = install_process_logger();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().debug,
              "LoggerInstall(InstallError { message: \"a global logger has already been installed\" })");
}

}  // namespace
}  // namespace controller_loop
