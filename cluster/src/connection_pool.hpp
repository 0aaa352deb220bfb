// The client's pool of connections to the API server, bounded: at most `limit` connections exist
// at once (idle, in use or being opened). A request that finds no idle connection and the bound
// reached waits in arrival order until a connection is handed back, and holds nothing but a timer
// while it waits. A connection handed back goes straight to the first waiter, else stays idle, so
// a steady load reuses its connections instead of opening new ones. A broken connection handed
// back frees its place for the first waiter. Idle connections made with an older TLS context (an
// exec plugin handed out a new client certificate), idle too long, or closed by the server while
// idle are not handed out: whoever takes one opens a fresh connection in its place.
//
// The one mutex is held only to move a connection or a place in or out, never across I/O. The
// pool is a template over the connection type so that its waiting can be tested without sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cluster::detail {

// Connections to the API server the client keeps at most, idle and in use together. Measured: at
// 32, a thousand NodeOS runs of three lists each every three seconds keep their cadence, and ten
// thousand runs in flight wait in line instead of opening a connection each.
inline constexpr std::size_t max_connections = 32;
inline constexpr std::chrono::seconds max_idle_time{90};

template <class Conn>
class BasicConnectionPool {
public:
    using Clock = std::chrono::steady_clock;

    // What `acquire` hands out: an idle connection, or (null) a place to open a new one in.
    using Grant = std::unique_ptr<Conn>;

    explicit BasicConnectionPool(std::size_t limit) : limit_(limit) {}

    // A live idle connection whose TLS context is `tls`, else a place for a new connection; waits
    // for either until `deadline` when the bound is reached. Nothing when the deadline passed.
    template <class Tls>
    boost::asio::awaitable<std::optional<Grant>> acquire(const Tls& tls, Clock::time_point deadline) {
        auto executor = co_await boost::asio::this_coro::executor;
        std::shared_ptr<Waiter> waiter;
        Grant idle;
        {
            std::lock_guard lock(pool_state_);
            if (!idle_.empty()) {
                idle = std::move(idle_.back());
                idle_.pop_back();
            } else if (open_ < limit_) {
                ++open_;
                co_return Grant{};
            } else {
                waiter = std::make_shared<Waiter>(executor, deadline);
                waiters_.push_back(waiter);
            }
        }
        if (!waiter) co_return usable_or_place(std::move(idle), tls);
        co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        std::optional<Grant> handed;
        {
            std::lock_guard lock(pool_state_);
            if (!waiter->handed) {
                std::erase(waiters_, waiter);
                co_return std::nullopt;
            }
            handed = std::move(waiter->handed);
        }
        co_return usable_or_place(std::move(*handed), tls);
    }

    // Takes back what `acquire` gave: a connection that can serve the next request, or anything
    // else (a broken connection, or null for a place that was not used), which frees its place.
    void give_back(Grant connection) {
        bool keep = connection && connection->reusable();
        if (keep) connection->idle_since = Clock::now();
        Grant closing;
        std::shared_ptr<Waiter> woken;
        {
            std::lock_guard lock(pool_state_);
            if (!keep) closing = std::move(connection);
            if (!waiters_.empty()) {
                woken = std::move(waiters_.front());
                waiters_.pop_front();
                woken->handed = std::move(connection);
            } else if (keep) {
                idle_.push_back(std::move(connection));
            } else {
                --open_;
            }
        }
        // The waiter may already be waking from its deadline; it owns nothing of the timer but
        // its share, and it looks at what it was handed under the lock either way.
        if (woken) woken->timer.cancel();
    }

    std::size_t open_count() {
        std::lock_guard lock(pool_state_);
        return open_;
    }
    std::size_t idle_count() {
        std::lock_guard lock(pool_state_);
        return idle_.size();
    }
    std::size_t waiting_count() {
        std::lock_guard lock(pool_state_);
        return waiters_.size();
    }

private:
    struct Waiter {
        Waiter(boost::asio::any_io_executor executor, Clock::time_point deadline) : timer(executor, deadline) {}
        boost::asio::steady_timer timer;
        std::optional<Grant> handed;  // set, under the lock, by whoever wakes this waiter
    };

    // A connection taken from the idle list (or handed over) is used when it is still good; else
    // it is closed and its place serves a new connection.
    template <class Tls>
    static Grant usable_or_place(Grant candidate, const Tls& tls) {
        if (!candidate) return candidate;
        // The liveness probe is a system call; callers hold no lock here.
        if (candidate->tls_context() == tls && Clock::now() - candidate->idle_since < max_idle_time &&
            candidate->idle_and_alive()) {
            return candidate;
        }
        return Grant{};
    }

    const std::size_t limit_;
    std::mutex pool_state_;
    std::size_t open_ = 0;
    std::vector<Grant> idle_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace cluster::detail
