// Writing status.phase of the agent's own object: each new text at once, a text the object
// already shows not again, and download progress at most once per progress interval, without
// ever holding up the step that reports it. A phase that cannot be written is logged and left:
// the phase informs people, the spec carries the state.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "instance_api.hpp"
#include "nodeos_watch.hpp"

namespace agent {

class PhaseWriter {
public:
    PhaseWriter(boost::asio::any_io_executor executor, const InstanceApi& api, OwnObjectCache& own,
                std::chrono::milliseconds progress_interval);

    boost::asio::awaitable<void> write(std::string phase);
    // A progress text: written in the background unless one was written within the interval or
    // a write is still on its way.
    void progress(std::string phase);

private:
    boost::asio::awaitable<void> send(std::string phase);

    boost::asio::any_io_executor executor_;
    const InstanceApi& api_;
    OwnObjectCache& own_;
    std::chrono::milliseconds progress_interval_;
    std::optional<std::chrono::steady_clock::time_point> last_progress_;
    bool progress_in_flight_ = false;
};

}  // namespace agent
