// The end of the agent's one event loop on a fault. A task that runs for as long as the agent does
// (the loop of work, a watch) and ends on an exception must end the process: the loop would
// otherwise run on with the rest, and the agent would hang, alive and doing nothing, for ever.
#pragma once

#include <exception>

#include <boost/asio/io_context.hpp>

namespace agent {

// The completion handler for such a task: an exception it ended on leaves the event loop, out of
// io_context::run(), to run_until_fault.
struct end_loop_on_fault {
    void operator()(std::exception_ptr fault) const {
        if (fault) std::rethrow_exception(fault);
    }
};

// Runs the loop. 1 after one ERROR line when an exception left a task or a handler; 0 when the
// loop ran out of work.
int run_until_fault(boost::asio::io_context& loop);

}  // namespace agent
