/*
 * Runs a loopback listener whose coroutines all execute on one io_context thread. accept_loop
 * starts one tunnel per client; tunnel reads and records the request head, connects upstream,
 * answers, and hands both sockets to two copy coroutines, one per direction. They share State,
 * where the mutex covers the request list because callers read it from their own thread. The
 * constructor listens before it starts the thread, so port() is usable as soon as construction
 * ends.
 */
#include "connect_proxy.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace cluster::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing it.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

struct ConnectProxy::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread runner;
    mutable std::mutex guarded;
    std::vector<std::string> requests;
};

namespace {

asio::awaitable<void> copy(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char chunk[16384];
    while (true) {
        auto [read_failed, got] = co_await from->async_read_some(asio::buffer(chunk), as_result);
        if (read_failed) break;
        auto [write_failed, written] = co_await asio::async_write(*to, asio::buffer(chunk, got), as_result);
        if (write_failed) break;
    }
    // Passes on the end of one direction only: the peer sees end of stream, while the other copy
    // can still carry bytes back.
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> tunnel(std::shared_ptr<ConnectProxy::State> state, std::shared_ptr<tcp::socket> client) {
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto [failed, got] = co_await client->async_read_some(asio::buffer(chunk), as_result);
        if (failed) co_return;
        head.append(chunk, got);
    }
    {
        std::lock_guard lock(state->guarded);
        state->requests.push_back(head);
    }
    // "CONNECT host:port HTTP/1.1"
    auto authority = head.substr(8, head.find(' ', 8) - 8);
    auto colon = authority.rfind(':');
    auto upstream = std::make_shared<tcp::socket>(state->io);
    tcp::endpoint target(asio::ip::make_address(authority.substr(0, colon)),
                         static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
    auto [connect_failed] = co_await upstream->async_connect(target, as_result);
    std::string answer = connect_failed ? "HTTP/1.1 502 Bad Gateway\r\n\r\n" : "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(answer), as_result);
    if (connect_failed) co_return;
    // Each copy holds both sockets, so neither is destroyed while the other direction still runs.
    asio::co_spawn(state->io, copy(client, upstream), asio::detached);
    asio::co_spawn(state->io, copy(upstream, client), asio::detached);
}

asio::awaitable<void> accept_loop(std::shared_ptr<ConnectProxy::State> state) {
    while (true) {
        auto [failed, socket] = co_await state->acceptor.async_accept(as_result);
        if (failed) co_return;
        asio::co_spawn(state->io, tunnel(state, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
}

}  // namespace

ConnectProxy::ConnectProxy() : state_(std::make_shared<State>()) {
    // Port 0 lets the system pick a free port, which port() reads back.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    asio::co_spawn(state_->io, accept_loop(state_), asio::detached);
    state_->runner = std::thread([state = state_] { state->io.run(); });
}

ConnectProxy::~ConnectProxy() {
    // run() has to return before join() can, so the stop comes first.
    state_->io.stop();
    state_->runner.join();
}

std::uint16_t ConnectProxy::port() const { return state_->acceptor.local_endpoint().port(); }

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(state_->guarded);
    return state_->requests;
}

}  // namespace cluster::testing
