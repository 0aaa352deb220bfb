/*
 * Sends phase texts to the object by two paths that share send() and the progress_in_flight_ flag.
 * A step awaits write(), which first lets a background progress write finish; progress() returns
 * at once and drops its text while one is in flight or the interval has not passed. After a
 * successful patch the returned object goes into the own-object cache, which the next send()
 * compares with.
 */
#include "phase_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log_target.hpp"
#include "logging/logger.hpp"

namespace agent {

PhaseWriter::PhaseWriter(boost::asio::any_io_executor executor, const InstanceApi& api, OwnObjectCache& own,
                         std::chrono::milliseconds progress_interval)
    : executor_(std::move(executor)), api_(api), own_(own), progress_interval_(progress_interval) {}

boost::asio::awaitable<void> PhaseWriter::write(std::string phase) {
    // A progress write still on its way would otherwise land after this one and show an old step.
    while (progress_in_flight_) {
        boost::asio::steady_timer pause(executor_, std::chrono::milliseconds(20));
        co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_await send(std::move(phase));
}

boost::asio::awaitable<void> PhaseWriter::send(std::string phase) {
    const auto& object = own_.object();
    // An object without a status or a phase never equals the text, so its first phase is written.
    if (object && object->status && object->status->phase == phase) co_return;
    auto written = co_await api_.patch_phase(phase);
    if (!written) {
        logging::warn(log_target, "cannot write the phase \"{}\": {}", phase, written.error().display());
        co_return;
    }
    own_.offer(std::move(*written));
}

void PhaseWriter::progress(std::string phase) {
    const auto now = std::chrono::steady_clock::now();
    if (progress_in_flight_ || (last_progress_ && now - *last_progress_ < progress_interval_)) return;
    // Both are set before the coroutine is spawned, so a second call that comes before it has run
    // is already turned away.
    last_progress_ = now;
    progress_in_flight_ = true;
    // The coroutine uses this writer after progress() has returned, so the writer must outlive it.
    boost::asio::co_spawn(
        executor_,
        [this, phase = std::move(phase)]() -> boost::asio::awaitable<void> {
            co_await send(phase);
            progress_in_flight_ = false;
        },
        boost::asio::detached);
}

}  // namespace agent
