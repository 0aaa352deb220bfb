/*
 * Runs the io_context on the calling thread and turns an exception that leaves a handler into one
 * logged error and the return value 1.
 */
#include "event_loop.hpp"

#include <string>

#include "log_target.hpp"
#include "logging/logger.hpp"

namespace agent {

int run_until_fault(boost::asio::io_context& loop) {
    std::string what;
    try {
        loop.run();
        return 0;
    } catch (const std::exception& fault) {
        what = fault.what();
    } catch (...) {
        what = "an exception of an unknown type";
    }
    logging::error(log_target, "the agent stopped on an unexpected fault: {}", what);
    return 1;
}

}  // namespace agent
