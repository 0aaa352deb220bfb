// Streaming of one watch over an open TLS connection (internal to the HTTPS layer; includes
// Beast, so only its two source files include it): replays the events after the requested
// resourceVersion, then forwards live changes as JSON lines, several to a chunk when they queue
// (flushed when the queue is empty), with bookmarks at the interval and before the deadline, the
// timeout, injected faults (cut mid-chunk, ERROR event, extra headers) and closing on request.
#pragma once

#include "api_handler.hpp"
#include "faults.hpp"
#include "object_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace testcluster {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Events of one watch, queued by the store (any thread) and drained by the watch's coroutine.
class WatchQueue : public WatchSink, public std::enable_shared_from_this<WatchQueue> {
public:
    explicit WatchQueue(boost::asio::any_io_executor strand) : strand_(strand), wakeup_(strand) {}
    void deliver(const EventPtr& event) override;
    void close();
    std::deque<EventPtr> take();
    bool closed() const;
    bool overflowed() const;
    boost::asio::steady_timer& wakeup() { return wakeup_; }

private:
    void wake();
    boost::asio::any_io_executor strand_;
    boost::asio::steady_timer wakeup_;  // touched only on the strand
    mutable std::mutex queue_mutex_;
    std::deque<EventPtr> events_;
    bool closed_ = false;
    bool overflowed_ = false;
    bool wake_posted_ = false;
};

// The open watches, so that all of them can be closed at once.
class WatchRegistry {
public:
    void add(const std::shared_ptr<WatchQueue>& queue);
    void remove(const std::shared_ptr<WatchQueue>& queue);
    void close_all();

private:
    std::mutex registry_mutex_;
    std::set<std::shared_ptr<WatchQueue>> queues_;
};

struct WatchContext {
    ObjectStore& store;
    WatchRegistry& registry;
    std::chrono::milliseconds bookmark_interval;
};

// Returns whether the connection may carry another request.
boost::asio::awaitable<bool> stream_watch(TlsStream& stream, WatchPlan plan, std::optional<FaultRule> fault,
                                          unsigned http_version, bool keep_alive, WatchContext context);

}  // namespace testcluster
