/*
 * Speaks just enough HTTP/1.1 over TLS to frame requests, and replies from a queue filled by
 * answer(). accept_loop starts a serve coroutine per connection, which handshakes, then repeatedly
 * reads one full request, records it and writes the next queued answer, until the queue is empty,
 * an answer asks for a close or the socket fails. The coroutines run on one io_context thread,
 * while tests call the public methods from another; the mutex in State guards what both sides
 * touch. One queue serves all connections, so answers go out in the order in which requests
 * complete.
 */
#include "raw_tls_server.hpp"

#include <cctype>
#include <cstdio>
#include <deque>
#include <future>
#include <optional>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace cluster::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Content-Length counts the bytes of the body, not its characters, so a body with multi-byte UTF-8
// is still framed correctly.
CannedAnswer whole_answer(std::string status_line, std::string body, std::string content_type) {
    std::string bytes = "HTTP/1.1 " + status_line + "\r\nContent-Type: " + content_type +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return {std::move(bytes), false};
}

// The size is written in hex without padding: 26 bytes give "1a\r\n".
std::string chunk_header(std::size_t size) {
    char header[32];
    std::snprintf(header, sizeof header, "%zx\r\n", size);
    return header;
}

// Pieces should not be empty: one of size 0 produces "0\r\n\r\n", the same bytes as the final
// chunk, and a client would end the body there.
CannedAnswer chunked_answer(const std::vector<std::string>& pieces) {
    std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const auto& piece : pieces) bytes += chunk_header(piece.size()) + piece + "\r\n";
    bytes += "0\r\n\r\n";
    return {std::move(bytes), false};
}

using TlsStream = ssl::stream<tcp::socket>;

struct RawTlsServer::State {
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread runner;

    // Written in the constructor before the thread starts and only read afterwards, so it needs no
    // lock.
    std::optional<std::chrono::milliseconds> close_idle_after;

    mutable std::mutex guarded;
    std::deque<CannedAnswer> answers;
    std::vector<std::string> requests;
    std::vector<std::optional<std::chrono::milliseconds>> idle_before;
    std::size_t accepted = 0;
    // Weak pointers leave each stream's lifetime to its serve coroutine. Entries of finished
    // connections stay in the list, expired, until close_connections() clears it.
    std::list<std::weak_ptr<TlsStream>> open;

    // Takes the front answer out under the lock, so no two requests can get the same one; an empty
    // queue gives nullopt, on which serve closes the connection.
    std::optional<CannedAnswer> next_answer() {
        std::lock_guard lock(guarded);
        if (answers.empty()) return std::nullopt;
        auto next = std::move(answers.front());
        answers.pop_front();
        return next;
    }
};

namespace {

// Gives 0 when the header is absent, so such a request ends at its blank line. The search runs on
// a lowercase copy, which has the same offsets as the original. The leading CRLF in the pattern
// ties the match to the start of a header line; the pattern is 17 characters long, and strtoul
// skips the space after it.
std::size_t content_length(const std::string& head) {
    std::string lowered = head;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lowered.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::strtoul(head.c_str() + at + 17, nullptr, 10));
}

// Reads the first bytes of the next request into `received`; with `close_after`, a connection
// that waits longer for them is closed instead.
asio::awaitable<bool> read_request_start(const std::shared_ptr<TlsStream>& stream, std::string& received,
                                         std::optional<std::chrono::milliseconds> close_after) {
    std::optional<asio::steady_timer> idle_timer;
    if (close_after) {
        idle_timer.emplace(stream->get_executor(), *close_after);
        // The handler holds only a weak pointer, so a waiting timer does not keep a finished
        // connection alive. Closing the socket makes the pending read below fail, which ends serve
        // through the false result. A cancelled timer arrives here with an error and closes
        // nothing.
        idle_timer->async_wait([weak = std::weak_ptr<TlsStream>(stream)](const boost::system::error_code& failed) {
            auto idle = weak.lock();
            if (failed || !idle) return;
            boost::system::error_code ignored;
            idle->lowest_layer().close(ignored);
        });
    }
    char chunk[16384];
    auto [failed, got] = co_await stream->async_read_some(asio::buffer(chunk), as_result);
    if (idle_timer) idle_timer->cancel();
    if (failed) co_return false;
    received.append(chunk, got);
    co_return true;
}

asio::awaitable<void> serve(std::shared_ptr<RawTlsServer::State> state, std::shared_ptr<TlsStream> stream) {
    auto [handshake_failed] = co_await stream->async_handshake(ssl::stream_base::server, as_result);
    if (handshake_failed) co_return;
    std::string received;
    char chunk[16384];
    std::optional<std::chrono::steady_clock::time_point> answered_at;
    while (true) {
        // Bytes left over from the previous read may already start the next request; then there is
        // nothing to wait for and no idle timer is set.
        if (received.empty() && !co_await read_request_start(stream, received, state->close_idle_after)) co_return;
        // Taken once the first bytes are there but before the rest is read, so a slowly sent
        // request does not count as idle time. It stays empty until this connection has had an
        // answer.
        std::optional<std::chrono::milliseconds> idle;
        if (answered_at) {
            const auto waited = std::chrono::steady_clock::now() - *answered_at;
            idle = std::chrono::duration_cast<std::chrono::milliseconds>(waited);
        }
        std::size_t head_end;
        while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
            auto [failed, got] = co_await stream->async_read_some(asio::buffer(chunk), as_result);
            if (failed) co_return;
            received.append(chunk, got);
        }
        // The head passed on keeps the CRLF that closes its last header line. With the blank line
        // found at offset 40 and "Content-Length: 5", the request is 40 + 4 + 5 = 49 bytes long.
        std::size_t total = head_end + 4 + content_length(received.substr(0, head_end + 2));
        while (received.size() < total) {
            auto [failed, got] = co_await stream->async_read_some(asio::buffer(chunk), as_result);
            if (failed) co_return;
            received.append(chunk, got);
        }
        {
            // Both lists grow under one lock, so entry i of idle_before belongs to entry i of
            // requests for any reader.
            std::lock_guard lock(state->guarded);
            state->requests.push_back(received.substr(0, total));
            state->idle_before.push_back(idle);
        }
        // Removes just this request; bytes of a following one stay for the next round.
        received.erase(0, total);
        auto canned = state->next_answer();
        if (!canned) break;
        auto [failed, written] = co_await asio::async_write(*stream, asio::buffer(canned->bytes), as_result);
        if (failed || canned->close_after) break;
        answered_at = std::chrono::steady_clock::now();
    }
    // Closes the TCP socket beneath the TLS layer, so the client sees the connection end without a
    // close_notify.
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<RawTlsServer::State> state) {
    while (true) {
        auto [failed, socket] = co_await state->acceptor.async_accept(as_result);
        if (failed) co_return;
        auto stream = std::make_shared<TlsStream>(std::move(socket), state->tls);
        {
            // Counted before the handshake, so a connection whose handshake fails, for example for
            // want of a client certificate, is included in connections_accepted().
            std::lock_guard lock(state->guarded);
            ++state->accepted;
            state->open.push_back(stream);
        }
        asio::co_spawn(state->io, serve(state, stream), asio::detached);
    }
}

}  // namespace

RawTlsServer::RawTlsServer(Options options) : state_(std::make_shared<State>()) {
    state_->close_idle_after = options.close_idle_after;
    const auto& pki = TestPki::shared();
    state_->tls.use_certificate_chain(asio::buffer(pki.server.certificate));
    state_->tls.use_private_key(asio::buffer(pki.server.key), ssl::context::pem);
    if (options.require_client_certificate) {
        state_->tls.add_certificate_authority(asio::buffer(pki.ca.certificate));
        // verify_peer alone would still admit a client that presents no certificate; the second
        // flag makes the handshake fail for it.
        state_->tls.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // The TLS context and the idle limit are complete by now, since the accept loop uses them for
    // every connection once the thread runs.
    asio::co_spawn(state_->io, accept_loop(state_), asio::detached);
    state_->runner = std::thread([state = state_] { state->io.run(); });
}

RawTlsServer::~RawTlsServer() {
    state_->io.stop();
    state_->runner.join();
}

std::uint16_t RawTlsServer::port() const { return state_->acceptor.local_endpoint().port(); }
std::string RawTlsServer::url() const { return "https://127.0.0.1:" + std::to_string(port()); }

void RawTlsServer::answer(CannedAnswer canned) {
    std::lock_guard lock(state_->guarded);
    state_->answers.push_back(std::move(canned));
}

std::vector<std::string> RawTlsServer::requests() const {
    std::lock_guard lock(state_->guarded);
    return state_->requests;
}

std::vector<std::optional<std::chrono::milliseconds>> RawTlsServer::idle_before_requests() const {
    std::lock_guard lock(state_->guarded);
    return state_->idle_before;
}

std::size_t RawTlsServer::connections_accepted() const {
    std::lock_guard lock(state_->guarded);
    return state_->accepted;
}

// The sockets belong to the io thread, so the closing is posted there and the caller waits for it.
// That wait also keeps `done`, captured by reference, alive until it is set. Calling this from the
// io thread would deadlock, as the posted work could never start. Reads pending on the closed
// sockets fail and end their serve coroutines.
void RawTlsServer::close_connections() {
    std::promise<void> done;
    asio::post(state_->io, [this, &done] {
        std::lock_guard lock(state_->guarded);
        for (auto& weak : state_->open) {
            if (auto stream = weak.lock()) {
                boost::system::error_code ignored;
                stream->lowest_layer().close(ignored);
            }
        }
        state_->open.clear();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace cluster::testing
