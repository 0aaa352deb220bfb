// The client's pool of connections to the API server, bounded: at most `limit` connections exist
// at once (idle, in use or being opened). A request that finds no idle connection and the bound
// reached waits in arrival order until a connection is handed back, and holds nothing but its
// place in line while it waits: one timer serves the deadlines of the whole line, so thousands of
// waiting requests cost a small record each. A connection handed back goes straight to the
// first waiter, else stays idle, so a steady load reuses its connections instead of opening new
// ones. A broken connection handed back frees its place for the first waiter. Idle connections
// made with an older TLS context (an exec plugin handed out a new client certificate), idle too
// long, or closed by the server while idle are not handed out: whoever takes one opens a fresh
// connection in its place.
//
// The one mutex is held only to move a connection, a place or a waiter in or out, never across
// I/O; the line's timer is armed, moved and cancelled only under it. A pool outlives the requests
// that wait on it (they hold a share of it); the timer's handler holds the state it works on, so
// a deadline that fires just as the pool goes away finds it still there. The pool is a template
// over the connection type so that its waiting can be tested without sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>

namespace cluster::detail {

// Connections to the API server the client keeps at most, idle and in use together. Measured: at
// 32, a thousand NodeOS runs of three lists each every three seconds keep their cadence, and ten
// thousand runs in flight wait in line instead of opening a connection each.
inline constexpr std::size_t max_connections = 32;
// How long an idle connection is kept for reuse. The API server closes a keep-alive connection
// idle for 90 s; a request sent on one near that age can meet the server's close on its way and
// fail. Half of it leaves ample margin for a request taken from the pool to reach the server before
// the server's timer fires, also behind a proxy or a load balancer that closes a little sooner,
// or on a loaded machine. Shorter costs one TLS handshake (a few milliseconds) after each idle gap
// this long, which the operator's runs, every few seconds, rarely leave.
inline constexpr std::chrono::seconds max_idle_time{45};

template <class Conn>
class BasicConnectionPool {
    struct Waiter;
    struct State;

public:
    using Clock = std::chrono::steady_clock;

    // What the pool hands out: an idle connection, or (null) a place to open a new one in.
    using Grant = std::unique_ptr<Conn>;

    // A request's place in the line of waiters.
    class Ticket {
        friend class BasicConnectionPool;
        explicit Ticket(std::shared_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}
        std::shared_ptr<Waiter> waiter_;
    };

    // `max_idle`: how long a connection handed back may wait idle and still be handed out again.
    explicit BasicConnectionPool(std::size_t limit, Clock::duration max_idle = max_idle_time)
        : max_idle_(max_idle), state_(std::make_shared<State>(limit)) {}

    ~BasicConnectionPool() {
        // Nobody waits any more; a deadline still armed would keep the state alive until it fired.
        std::lock_guard lock(state_->lock);
        state_->line_deadline.reset();
    }

    BasicConnectionPool(const BasicConnectionPool&) = delete;
    BasicConnectionPool& operator=(const BasicConnectionPool&) = delete;

    // A live idle connection whose TLS context is `tls`, or a place for a new connection; when the
    // bound is reached, a ticket to wait in line with until `deadline` instead. Never suspends, so
    // the caller waits in its own frame: a waiting request holds no frame of the pool's.
    template <class Tls>
    std::variant<Grant, Ticket> try_acquire(const Tls& tls, const boost::asio::any_io_executor& executor,
                                            Clock::time_point deadline) {
        State& state = *state_;
        Grant idle;
        {
            std::lock_guard lock(state.lock);
            if (state.idle.empty()) {
                if (state.open < state.limit) {
                    ++state.open;
                    return Grant{};
                }
                return Ticket(enqueue_waiter(executor, deadline));
            }
            idle = std::move(state.idle.back());
            state.idle.pop_back();
        }
        return usable_or_place(std::move(idle), tls);
    }

    // Suspends the caller until its ticket is served or its deadline passes. It may have been
    // served before the caller got here: whether it was, and the hand-over of the caller's
    // continuation otherwise, are decided under the lock, so no wake-up is lost. The operation is
    // awaited in the caller's own frame, so waiting adds no coroutine frame.
    auto wait(const Ticket& ticket) {
        return boost::asio::async_initiate<const boost::asio::deferred_t&, void()>(
            [this, waiter = ticket.waiter_](auto handler) {
                {
                    std::lock_guard lock(state_->lock);
                    if (!waiter->served) {
                        waiter->resume = [continuation = std::move(handler)]() mutable {
                            auto executor = boost::asio::get_associated_executor(continuation);
                            boost::asio::post(executor, std::move(continuation));
                        };
                        return;
                    }
                }
                boost::asio::post(std::move(handler));
            },
            boost::asio::deferred);
    }

    // What the ticket's wait ended with: what it was handed, or nothing when its deadline passed.
    template <class Tls>
    std::optional<Grant> collect(Ticket ticket, const Tls& tls) {
        std::optional<Grant> handed;
        {
            std::lock_guard lock(state_->lock);
            handed = std::move(ticket.waiter_->handed);
        }
        if (!handed) return std::nullopt;
        return usable_or_place(std::move(*handed), tls);
    }

    // Takes back what the pool gave: a connection that can serve the next request, or anything
    // else (a broken connection, or null for a place that was not used), which frees its place.
    void give_back(Grant connection) {
        bool keep = connection && connection->reusable();
        if (keep) connection->idle_since = Clock::now();
        State& state = *state_;
        Grant closing;
        Resume resume;
        {
            std::lock_guard lock(state.lock);
            if (!keep) closing = std::move(connection);
            if (!state.waiters.empty()) {
                std::shared_ptr<Waiter> first = std::move(state.waiters.front());
                state.waiters.pop_front();
                first->handed = std::move(connection);
                resume = serve(*first);
                if (state.waiters.empty()) state.line_deadline.reset();
            } else if (keep) {
                state.idle.push_back(std::move(connection));
            } else {
                --state.open;
            }
        }
        if (resume) resume();
    }

    std::size_t open_count() {
        std::lock_guard lock(state_->lock);
        return state_->open;
    }
    std::size_t idle_count() {
        std::lock_guard lock(state_->lock);
        return state_->idle.size();
    }
    std::size_t waiting_count() {
        std::lock_guard lock(state_->lock);
        return state_->waiters.size();
    }

private:
    // Posts the suspended request's continuation to its own executor.
    using Resume = std::move_only_function<void()>;

    // One request waiting in line. Every member is read and written under the pool's lock.
    struct Waiter {
        explicit Waiter(Clock::time_point at) : deadline(at) {}
        Clock::time_point deadline;
        bool served = false;          // handed something, or its deadline passed: out of the line
        std::optional<Grant> handed;  // what it was handed; none when its deadline passed
        Resume resume;                // the suspended request, once it got to wait
    };

    // Everything the lock guards, shared with the line's deadline handler.
    struct State {
        explicit State(std::size_t bound) : limit(bound) {}
        const std::size_t limit;
        std::mutex lock;
        std::size_t open = 0;
        std::vector<Grant> idle;
        std::deque<std::shared_ptr<Waiter>> waiters;
        // Armed at the first waiter's deadline while anybody waits; made anew, on that waiter's
        // executor, whenever the line starts, and dropped when it empties, so an empty line
        // holds no timer and keeps no executor busy.
        std::optional<boost::asio::steady_timer> line_deadline;
    };

    // Puts a new waiter at the end of the line. Called under the lock.
    std::shared_ptr<Waiter> enqueue_waiter(const boost::asio::any_io_executor& executor, Clock::time_point deadline) {
        State& state = *state_;
        auto waiter = std::make_shared<Waiter>(deadline);
        state.waiters.push_back(waiter);
        if (state.waiters.size() == 1) {
            state.line_deadline.emplace(executor);
            arm_line_deadline(state_);
        }
        return waiter;
    }

    // Sets the line's timer to the first waiter's deadline; a wait armed before is cancelled and
    // its handler does nothing. Called under the lock with a waiter in line.
    static void arm_line_deadline(const std::shared_ptr<State>& shared) {
        boost::asio::steady_timer& timer = *shared->line_deadline;
        timer.expires_at(shared->waiters.front()->deadline);
        timer.async_wait([shared](const boost::system::error_code& failed) {
            if (!failed) end_overdue_waits(shared);
        });
    }

    // Takes every waiter whose deadline has passed out of the line, from the front: deadlines
    // are taken just before the place in line, so they come in arrival order but for the few
    // microseconds between the two, and a waiter behind a later deadline leaves with it.
    static void end_overdue_waits(const std::shared_ptr<State>& shared) {
        State& state = *shared;
        std::vector<Resume> overdue;
        {
            std::lock_guard lock(state.lock);
            const Clock::time_point now = Clock::now();
            while (!state.waiters.empty() && state.waiters.front()->deadline <= now) {
                overdue.push_back(serve(*state.waiters.front()));
                state.waiters.pop_front();
            }
            if (state.waiters.empty()) {
                state.line_deadline.reset();
            } else if (state.line_deadline) {
                arm_line_deadline(shared);
            }
        }
        for (Resume& resume : overdue) {
            if (resume) resume();
        }
    }

    // Takes a waiter out of the line for good; its request resumes once the lock is released.
    static Resume serve(Waiter& waiter) {
        waiter.served = true;
        return std::exchange(waiter.resume, nullptr);
    }

    // A connection taken from the idle list (or handed over) is used when it is still good; else
    // it is closed and its place serves a new connection.
    template <class Tls>
    Grant usable_or_place(Grant candidate, const Tls& tls) const {
        if (!candidate) return candidate;
        // The liveness probe is a system call; callers hold no lock here.
        if (candidate->tls_context() == tls && Clock::now() - candidate->idle_since < max_idle_ &&
            candidate->idle_and_alive()) {
            return candidate;
        }
        return Grant{};
    }

    const Clock::duration max_idle_;
    std::shared_ptr<State> state_;
};

}  // namespace cluster::detail
