/*
 * Accepts TCP connections on a loopback port, opens one to the target port for each, and copies
 * bytes both ways with one coroutine per direction. A single thread runs them all, so the links
 * need no lock: calls from the test are posted to that thread and may take effect only after they
 * have returned. A cut closes the listed links and sets a time before which new ones are reset; a
 * hold parks the server-to-client coroutine on a timer that is cancelled to wake it.
 */
#include "tcp_relay.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace agent_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Awaits with this return the error code as the first tuple element instead of throwing, so each
// coroutine handles a failure where it occurs.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

struct Link {
    explicit Link(tcp::socket accepted) : client(std::move(accepted)), upstream(client.get_executor()) {}
    tcp::socket client;
    tcp::socket upstream;
    std::uint64_t passed_to_client = 0;
    bool closed = false;
};

// A reset rather than an orderly close: the agent sees the connection fail, as when a server dies.
void reset(tcp::socket& socket) {
    // Zero linger makes close() drop unsent data and send a reset.
    error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace

// Everything but `held` is touched on the relay's thread only; the test's calls are posted there.
struct TcpRelay::State {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t target_port = 0;
    std::uint16_t port = 0;
    std::chrono::steady_clock::time_point refuse_until{};
    std::optional<std::uint64_t> hold_limit;
    // Never expires: the connections at the hold wait on it, and release() cancels their waits.
    asio::steady_timer released{io, std::chrono::steady_clock::time_point::max()};
    std::set<std::shared_ptr<Link>> links;
    std::atomic<std::size_t> held{0};
    std::thread runner;

    // Both copying coroutines and a cut can get here for one link, so repeated calls do nothing.
    // Closing the sockets also fails their pending reads and writes, which ends both coroutines.
    void close(Link& link) {
        if (link.closed) return;
        link.closed = true;
        reset(link.client);
        error_code ignored;
        link.upstream.close(ignored);
    }
};

namespace {

using State = TcpRelay::State;

asio::awaitable<void> wait_at_hold(State& state, Link& link) {
    // Checked again after each wake-up, since a cut cancels the timer too. The count does not yet
    // include the new chunk, so whole chunks pass: with a limit of 20000 and full reads of 16384,
    // two go through (32768 bytes) and the third waits.
    while (state.hold_limit && link.passed_to_client >= *state.hold_limit && !link.closed) {
        ++state.held;
        co_await state.released.async_wait(as_result);
        --state.held;
    }
}

// Shares ownership of the link because either direction may end first. An end of stream or an
// error in one direction closes both; the second erase finds nothing.
asio::awaitable<void> pass_on(State& state, std::shared_ptr<Link> link, bool to_client) {
    tcp::socket& from = to_client ? link->upstream : link->client;
    tcp::socket& to = to_client ? link->client : link->upstream;
    std::array<char, 16384> buffer;
    while (!link->closed) {
        auto [failed, got] = co_await from.async_read_some(asio::buffer(buffer), as_result);
        if (failed || link->closed) break;
        if (to_client) {
            co_await wait_at_hold(state, *link);
            link->passed_to_client += got;
        }
        if (link->closed) break;
        auto [refused, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), got), as_result);
        if (refused) break;
    }
    state.close(*link);
    state.links.erase(link);
}

asio::awaitable<void> serve(State& state, tcp::socket accepted) {
    auto link = std::make_shared<Link>(std::move(accepted));
    const tcp::endpoint target(asio::ip::address_v4::loopback(), state.target_port);
    auto [failed] = co_await link->upstream.async_connect(target, as_result);
    // The time is checked again because a cut during the connect cannot reach this link, which is
    // not in `links` yet.
    if (failed || std::chrono::steady_clock::now() < state.refuse_until) {
        state.close(*link);
        co_return;
    }
    error_code ignored;
    link->client.set_option(tcp::no_delay(true), ignored);
    link->upstream.set_option(tcp::no_delay(true), ignored);
    state.links.insert(link);
    asio::co_spawn(state.io, pass_on(state, link, false), asio::detached);
    co_await pass_on(state, link, true);
}

asio::awaitable<void> accept(State& state) {
    while (true) {
        auto [failed, socket] = co_await state.acceptor.async_accept(as_result);
        if (failed == asio::error::operation_aborted) co_return;
        if (failed) continue;
        if (std::chrono::steady_clock::now() < state.refuse_until) {
            reset(socket);
            continue;
        }
        asio::co_spawn(state.io, serve(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

TcpRelay::TcpRelay(std::uint16_t target_port) : state_(std::make_shared<State>()) {
    state_->target_port = target_port;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // The system chose the port, so it is read back before the thread starts; it stays fixed
    // afterwards, so port() can read it from the test's thread.
    state_->port = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, accept(*state_), asio::detached);
    state_->runner = std::thread([state = state_] { state->io.run(); });
}

TcpRelay::~TcpRelay() {
    asio::post(state_->io, [state = state_] {
        error_code ignored;
        state->acceptor.close(ignored);
        for (const auto& link : state->links) state->close(*link);
        state->released.cancel();
        state->io.stop();
    });
    state_->runner.join();
}

std::uint16_t TcpRelay::port() const { return state_->port; }

void TcpRelay::cut_for(std::chrono::milliseconds length) {
    asio::post(state_->io, [state = state_, length] {
        state->refuse_until = std::chrono::steady_clock::now() + length;
        // Closing only queues the completions of cancelled operations, so no coroutine erases from
        // `links` during this loop.
        for (const auto& link : state->links) state->close(*link);
        state->released.cancel();
    });
}

void TcpRelay::hold_after(std::uint64_t bytes) {
    asio::post(state_->io, [state = state_, bytes] { state->hold_limit = bytes; });
}

void TcpRelay::release() {
    asio::post(state_->io, [state = state_] {
        // The limit must be gone before the waiting coroutines resume, or they would wait again.
        state->hold_limit.reset();
        state->released.cancel();
    });
}

std::size_t TcpRelay::held() const { return state_->held.load(); }

}  // namespace agent_test
