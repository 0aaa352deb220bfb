/*
 * Serves the answers of ArtefactRoutes over HTTPS from a background thread, including broken and
 * very slow transfers. `start` loads the TLS material, binds the port and launches one thread, on
 * which an accept loop spawns a coroutine per connection. Each connection does its handshake, then
 * reads a request, asks the routes for an answer and writes head and body until one side ends it.
 * The writing helpers return false when the connection cannot go on, and that result travels up to
 * serve_connection, which then drops the stream. Destroying the server stops the loop before its
 * state goes.
 */
#include "download_testing/artefact_server.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "download_testing/made_up_bytes.hpp"

namespace download::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Lives on the heap, since the thread and the coroutines hold references to it while the owning
// pointer moves.
struct ArtefactServer::State {
    // Declared before the I/O context, so they outlive the sessions it destroys with it.
    ssl::context tls{ssl::context::tls_server};
    ArtefactRoutes routes;
    std::string address;
    std::uint16_t port = 0;
    // The hint of 1 matches the single thread that runs it.
    asio::io_context io{1};
    // Declared after the context it uses, so it is destroyed first.
    tcp::acceptor acceptor{io};
    std::thread runner;
};

namespace {

using Stream = ssl::stream<beast::tcp_stream>;
using State = ArtefactServer::State;

// Makes an awaited operation return its error code as the first tuple element instead of throwing.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr auto handshake_timeout = std::chrono::seconds(10);
constexpr auto idle_timeout = std::chrono::seconds(60);
// The largest piece of body sent in one write, and the length of the generated block.
constexpr std::size_t chunk_size = 256 * 1024;

// After a refused handshake the client may already have sent its request; reading it before
// closing keeps the kernel from answering with a reset that could overtake our TLS alert.
asio::awaitable<void> close_gently(Stream& stream) {
    auto& transport = stream.next_layer();
    error_code ignored;
    transport.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // One deadline for the whole drain, not per read, so a client that keeps sending cannot hold
    // the connection open.
    transport.expires_after(std::chrono::seconds(1));
    char sink[4096];
    for (;;) {
        auto [failed, read] = co_await transport.async_read_some(asio::buffer(sink), as_result);
        if (failed) co_return;
    }
}

// Answers without a content of their own, such as redirects and bare statuses; the body is the
// standard reason phrase of the status. Returns false if the write failed.
asio::awaitable<bool> write_short_answer(Stream& stream, const http::request<http::empty_body>& request,
                                         const Answer& answer) {
    http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
    response.set(http::field::server, "nodeos-artefact-server");
    if (answer.kind == Answer::Kind::Redirect) response.set(http::field::location, answer.location);
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(http::obsolete_reason(response.result())) + "\n";
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [failed, written] = co_await http::async_write(stream, response, as_result);
    co_return !failed;
}

// Sends the header alone; the body follows in separate writes, so that it can be streamed or
// broken off midway.
asio::awaitable<bool> write_head(Stream& stream, const http::request<http::empty_body>& request, const Answer& answer) {
    http::response<http::empty_body> head{static_cast<http::status>(answer.status), request.version()};
    head.set(http::field::server, "nodeos-artefact-server");
    head.set(http::field::content_type, "application/octet-stream");
    head.set(http::field::accept_ranges, "bytes");
    if (answer.status == 206) {
        // The last position is inclusive: first 900 and length 100 of 1000 give "bytes
        // 900-999/1000".
        head.set(http::field::content_range,
                 fmt::format("bytes {}-{}/{}", answer.first, answer.first + answer.length - 1, answer.total));
    } else if (answer.status == 416) {
        head.set(http::field::content_range, fmt::format("bytes */{}", answer.total));
    }
    head.keep_alive(request.keep_alive());
    if (answer.framing == BodyFraming::Length || answer.status == 416) {
        head.content_length(answer.length);
    } else if (answer.framing == BodyFraming::Chunked) {
        head.chunked(true);
    } else {
        // With neither a length nor chunks, only the end of the connection marks the end of the
        // body.
        head.keep_alive(false);
    }
    http::response_serializer<http::empty_body> serializer{head};
    auto [failed, written] = co_await http::async_write_header(stream, serializer, as_result);
    co_return !failed;
}

// One piece of body, framed as the answer says: a chunk of its own when chunked.
asio::awaitable<bool> write_piece(Stream& stream, BodyFraming framing, asio::const_buffer piece) {
    // A piece must not be empty: as a chunk its size would be 0, which ends the body. The callers
    // pass at least one byte.
    if (framing != BodyFraming::Chunked) {
        auto [failed, written] = co_await asio::async_write(stream, piece, as_result);
        co_return !failed;
    }
    // The size is hexadecimal: a full piece of 262144 bytes is announced as "40000". The string
    // lives in the coroutine frame until the write is done.
    const std::string size_line = fmt::format("{:x}\r\n", piece.size());
    const std::array<asio::const_buffer, 3> framed{asio::buffer(size_line), piece, asio::buffer("\r\n", 2)};
    auto [failed, written] = co_await asio::async_write(stream, framed, as_result);
    co_return !failed;
}

// The same 256 KiB over and over, for bodies made up on the spot.
const std::string& generated_block() {
    // Built on first use and kept for the life of the program, so that pending writes can point
    // into it.
    static const std::string block = made_up_bytes(chunk_size);
    return block;
}

asio::awaitable<bool> write_generated(Stream& stream, const Answer& answer, std::uint64_t offset, std::uint64_t count) {
    const std::string& block = generated_block();
    for (std::uint64_t sent = 0; sent < count;) {
        // Byte n of the body is byte n % 262144 of the block, however the body is split: offset
        // 262145 starts at index 1. A piece stops at the end of the block, and the next one starts
        // again at 0.
        const auto at = static_cast<std::size_t>((offset + sent) % block.size());
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() - at, count - sent));
        if (!co_await write_piece(stream, answer.framing, asio::buffer(block.data() + at, piece))) co_return false;
        sent += piece;
    }
    co_return true;
}

// Sends `count` bytes of the answer's body, from its byte `offset` on.
asio::awaitable<bool> write_body(Stream& stream, const Answer& answer, std::uint64_t offset, std::uint64_t count) {
    if (answer.generated) co_return co_await write_generated(stream, answer, offset, count);
    if (answer.bytes) {
        // `offset` counts within the part being sent, and `first` is where that part starts in the
        // whole content.
        const char* from = answer.bytes->data() + answer.first + offset;
        for (std::uint64_t sent = 0; sent < count;) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, count - sent));
            if (!co_await write_piece(stream, answer.framing, asio::buffer(from + sent, piece))) co_return false;
            sent += piece;
        }
        co_return true;
    }
    // Opened anew on each call, so a dripped file is opened once per byte.
    const int descriptor = ::open(answer.file.c_str(), O_RDONLY | O_CLOEXEC);
    // The head has already gone out, so no error status can be sent; the client sees the body
    // break off.
    if (descriptor < 0) co_return false;
    auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    bool whole = true;
    for (std::uint64_t sent = 0; whole && sent < count;) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, count - sent));
        const ssize_t got =
            ::pread(descriptor, chunk.get(), wanted, static_cast<off_t>(answer.first + offset + sent));
        // Zero means that the file is now shorter than when its size was taken, a negative value
        // that the read failed. The promised length cannot be met, so the connection has to end.
        if (got <= 0) {
            whole = false;
            break;
        }
        whole = co_await write_piece(stream, answer.framing, asio::buffer(chunk.get(), static_cast<std::size_t>(got)));
        // A short read is sent as it is, and the next one continues behind it.
        sent += static_cast<std::uint64_t>(got);
    }
    ::close(descriptor);
    co_return whole;
}

// The rest of the body from `offset`, one byte per interval; false when the client went away.
asio::awaitable<bool> drip(Stream& stream, const Answer& answer, std::uint64_t offset,
                           std::chrono::milliseconds interval) {
    asio::steady_timer timer(stream.get_executor());
    for (std::uint64_t at = offset; at < answer.length; ++at) {
        timer.expires_after(interval);
        co_await timer.async_wait(as_result);
        // A client that has left is noticed only by a failing write, so at the earliest one
        // interval later.
        if (!co_await write_body(stream, answer, at, 1)) co_return false;
    }
    co_return true;
}

// Plays the armed fault: after its bytes, the connection is cut or left silent until the client
// closes it.
asio::awaitable<void> play_fault(Stream& stream, const Fault& fault) {
    auto& transport = stream.next_layer();
    if (fault.kind == FaultKind::Cut) {
        error_code ignored;
        // Closes the TCP connection without a TLS close message, so the client can tell the cut
        // from a regular end.
        transport.socket().shutdown(tcp::socket::shutdown_both, ignored);
        transport.close();
        co_return;
    }
    transport.expires_never();
    char sink[4096];
    // Reading is how the client's close gets noticed; whatever arrives until then is thrown away.
    for (;;) {
        auto [failed, read] = co_await transport.async_read_some(asio::buffer(sink), as_result);
        if (failed) co_return;
    }
}

// Answers one request; false when the connection is done.
asio::awaitable<bool> respond(Stream& stream, const http::request<http::empty_body>& request, Answer answer) {
    if (answer.kind != Answer::Kind::Body) co_return co_await write_short_answer(stream, request, answer);
    if (!co_await write_head(stream, request, answer)) co_return false;
    // A fault set past the end takes effect after the last byte: with 100 bytes and after_bytes
    // 500, all 100 are sent first.
    const std::uint64_t count = answer.fault ? std::min(answer.length, answer.fault->after_bytes) : answer.length;
    if (!co_await write_body(stream, answer, 0, count)) co_return false;
    // A drip delivers the full body, so the connection can go on afterwards; the other faults end
    // it.
    if (answer.fault && answer.fault->kind == FaultKind::Drip) {
        if (!co_await drip(stream, answer, count, answer.fault->interval)) co_return false;
    } else if (answer.fault) {
        co_await play_fault(stream, *answer.fault);
        co_return false;
    }
    if (answer.framing == BodyFraming::Chunked) {
        // The chunk of size 0 ends the body. A cut or silent transfer never gets here, so its
        // client knows that more was due.
        auto [failed, written] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), as_result);
        co_return !failed;
    }
    if (answer.framing == BodyFraming::UntilClose) {
        // The end of such a body is the TLS close; the client need not answer it.
        stream.next_layer().expires_after(std::chrono::seconds(1));
        // Waits for the client's own close message, for at most the second set above.
        co_await stream.async_shutdown(as_result);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> serve_connection(State& state, tcp::socket socket) {
    Stream stream(beast::tcp_stream(std::move(socket)), state.tls);
    stream.next_layer().expires_after(handshake_timeout);
    auto [refused] = co_await stream.async_handshake(ssl::stream_base::server, as_result);
    if (refused) {
        co_await close_gently(stream);
        co_return;
    }
    ServedRequest connection;
    // The pointer is borrowed from the session and must not be freed; it is null when the client
    // showed no certificate.
    connection.client_certificate = SSL_get0_peer_certificate(stream.native_handle()) != nullptr;
    // Null when the client named no host.
    const char* server_name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    connection.server_name = server_name ? server_name : "";
    // Kept across requests, because one read may already take in the start of the next request.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::empty_body> request;
        stream.next_layer().expires_after(idle_timeout);
        auto [failed, read] = co_await http::async_read(stream, buffer, request, as_result);
        if (failed) co_return;
        // Sending has no time limit: a drip or a silent connection may last as long as the test
        // wants.
        stream.next_layer().expires_never();
        // A request without a Range field yields an empty view, which requested_range turns into
        // the whole body.
        Answer answer = state.routes.answer(request.target(), request[http::field::range], connection);
        if (!co_await respond(stream, request, std::move(answer)) || !request.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept_connections(State& state) {
    for (;;) {
        auto [failed, socket] = co_await state.acceptor.async_accept(as_result);
        // Reported when the acceptor is closed or cancelled; other errors concern a single
        // attempt, and the loop goes on accepting.
        if (failed == asio::error::operation_aborted) co_return;
        if (failed) continue;
        asio::co_spawn(state.io, serve_connection(state, std::move(socket)), asio::detached);
    }
}

std::expected<void, std::string> load_tls(ssl::context& tls, const ArtefactServerOptions& options) {
    error_code failed;
    tls.use_certificate_chain(asio::buffer(options.certificate_pem), failed);
    if (failed) return std::unexpected("the server certificate cannot be used: " + failed.message());
    // The key comes after the certificate, so that OpenSSL checks the two against each other and
    // reports a mismatch here.
    tls.use_private_key(asio::buffer(options.key_pem), ssl::context::pem, failed);
    if (failed) return std::unexpected("the server key cannot be used: " + failed.message());
    if (!options.client_ca_pem.empty()) {
        tls.add_certificate_authority(asio::buffer(options.client_ca_pem), failed);
        if (failed) return std::unexpected("the client CA cannot be used: " + failed.message());
        // verify_peer alone would let a client without a certificate through. With both flags its
        // handshake fails, and its request is never read.
        tls.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    return {};
}

}  // namespace

std::expected<std::unique_ptr<ArtefactServer>, std::string> ArtefactServer::start(ArtefactServerOptions options) {
    auto state = std::make_unique<State>();
    if (auto loaded = load_tls(state->tls, options); !loaded) return std::unexpected(loaded.error());
    error_code failed;
    const auto address = asio::ip::make_address(options.address, failed);
    if (failed) return std::unexpected(fmt::format("\"{}\" is not an IP address", options.address));
    const tcp::endpoint endpoint(address, options.port);
    // Each step runs only if those before it succeeded, so `failed` holds the first error for the
    // message below.
    state->acceptor.open(endpoint.protocol(), failed);
    // Set before bind, where it lets a port be taken again soon after an earlier server has left
    // it.
    if (!failed) state->acceptor.set_option(tcp::acceptor::reuse_address(true), failed);
    if (!failed) state->acceptor.bind(endpoint, failed);
    if (!failed) state->acceptor.listen(asio::socket_base::max_listen_connections, failed);
    if (failed)
        return std::unexpected(
            fmt::format("cannot listen on {}:{}: {}", options.address, options.port, failed.message()));
    // With port 0 the system picks a free one, so the real number is known only after bind.
    state->port = state->acceptor.local_endpoint().port();
    // An IPv6 address needs brackets in a URL, or its colons would be taken for the one before the
    // port.
    state->address = address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
    // Spawned before the thread starts, as run() returns at once when there is no work.
    asio::co_spawn(state->io, accept_connections(*state), asio::detached);
    state->runner = std::thread([&io = state->io] { io.run(); });
    return std::unique_ptr<ArtefactServer>(new ArtefactServer(std::move(state)));
}

ArtefactServer::ArtefactServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ArtefactServer::~ArtefactServer() {
    // Stops the loop without waiting for open connections. After the join no handler is running,
    // so the suspended coroutines can be destroyed along with the state.
    state_->io.stop();
    state_->runner.join();
}

std::uint16_t ArtefactServer::port() const { return state_->port; }

// `path` is appended unchanged, so it has to start with a slash and may carry a query.
std::string ArtefactServer::url(std::string_view path) const {
    return fmt::format("https://{}:{}{}", state_->address, port(), path);
}

// May be used while the server runs, as the methods of ArtefactRoutes take its lock; the reference
// ends with the server.
ArtefactRoutes& ArtefactServer::routes() { return state_->routes; }

std::vector<ServedRequest> ArtefactServer::requests() const { return state_->routes.requests(); }

}  // namespace download::testing
