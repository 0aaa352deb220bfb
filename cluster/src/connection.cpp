/*
 * Opens a TLS connection to the API server, through a proxy tunnel if one is set, and speaks
 * HTTP/1.1 over it. exchange reads a whole answer; start_streamed reads as far as the header,
 * after which read_body_piece hands out the body. Both send with write_request and read through
 * parse_some, sharing the buffer and flags in State. One request runs at a time, and a stream must
 * be started before its pieces are read. The connection counts as reusable again once an answer
 * was read to its end and allows keep-alive.
 */
#include "connection.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "answer_body.hpp"
#include "tls_channel.hpp"

namespace cluster::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Makes an awaited operation return its error code as the first part of a tuple instead of
// throwing it.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t header_limit = 64 * 1024;
constexpr std::size_t stream_piece_size = 64 * 1024;

// `what` brings its own separator, as in "tls handshake: ", and is empty for a plain connect
// failure. exchange_failure below adds the colon itself.
ClusterError connect_failure(std::string_view what, const error_code& failed) {
    if (failed == beast::error::timeout) return ClusterError::service("error trying to connect: operation timed out");
    return ClusterError::service("error trying to connect: " + std::string(what) + failed.message());
}

// A time-out becomes a Service error and any other failure a Transport error, so callers can tell
// them apart by kind.
ClusterError exchange_failure(std::string_view what, const error_code& failed) {
    if (failed == beast::error::timeout) return ClusterError::service("operation timed out");
    return ClusterError::transport(std::string(what) + ": " + failed.message());
}

// True when the peer ended the connection before the message was complete. stream_truncated is the
// TLS form of this: the connection closed without the closing alert.
bool is_cut_off(const error_code& failed) {
    return failed == http::error::partial_message || failed == ssl::error::stream_truncated ||
           failed == asio::error::eof || failed == http::error::end_of_stream;
}

// The port is written even when it is 443, unlike in host_header, because a CONNECT target has to
// name it: host "api" gives "api:443".
std::string authority(const ServerUrl& server) { return server.bracketed_host() + ":" + std::to_string(server.port); }

http::request<http::string_body> message_of(const WireRequest& wire) {
    http::request<http::string_body> message;
    auto verb = http::string_to_verb(wire.request.method);
    // Beast throws when it is told to set the unknown verb, so a method outside its list is set by
    // its text.
    if (verb == http::verb::unknown) {
        message.method_string(wire.request.method);
    } else {
        message.method(verb);
    }
    message.target(wire.request.target);
    message.version(11);
    message.set(http::field::host, wire.host);
    // Beyond the headers the request layer asks for: the API server names the caller after it in
    // audit logs and in the managedFields of what it writes.
    message.set(http::field::user_agent, wire.user_agent);
    // insert adds a line even if the name is already there, where set replaces it. The
    // authorization comes after this loop so that the credential replaces an Authorization header
    // among these.
    for (const auto& [name, value] : wire.request.headers) message.insert(name, value);
    if (wire.authorization) message.set(http::field::authorization, *wire.authorization);
    if (!wire.request.body.empty()) {
        message.body() = wire.request.body;
        // Adds the Content-Length by which the server finds the end of the body.
        message.prepare_payload();
    }
    return message;
}

// The request as the bytes that go on the wire.
std::string wire_form(const WireRequest& wire) {
    auto message = message_of(wire);
    // The serializer refers to the message instead of copying it, so `message` has to outlive it.
    http::serializer<true, http::string_body> serializer(message);
    std::string bytes;
    error_code failed;
    while (!failed && !serializer.is_done()) {
        serializer.next(failed, [&](error_code&, const auto& buffers) {
            for (const auto piece : beast::buffers_range_ref(buffers)) {
                bytes.append(static_cast<const char*>(piece.data()), piece.size());
            }
            // Tells the serializer that these bytes are taken; without it the loop would be given
            // the same bytes again and not end.
            serializer.consume(beast::buffer_bytes(buffers));
        });
    }
    return bytes;
}

}  // namespace

struct Connection::State {
    State(const asio::any_io_executor& executor, TlsContextPtr context) : tls(std::move(context)), transport(executor) {}

    TlsContextPtr tls;
    std::uint64_t body_limit = 0;  // of a whole answer
    beast::tcp_stream transport;
    // Empty until open has a connected transport, tunnelled if need be. It is declared after the
    // transport it is built on, so it is destroyed first.
    std::optional<TlsChannel> channel;
    // Plaintext of the answer received and not yet parsed.
    beast::flat_buffer buffer;
    // Made anew for each streamed request, as a parser reads a single message.
    std::optional<http::response_parser<http::buffer_body>> streamed;
    // Only connections that stream a body (watches) need it; the others never allocate it.
    std::unique_ptr<std::array<char, stream_piece_size>> piece;
    // Set when a body read fails. If that read also brought bytes, they go out first and the
    // failure is returned by the next call.
    std::optional<BodyReadFailure> pending_failure;
    bool stream_done = false;
    // False from the moment a request starts until its answer is fully read, so a connection left
    // halfway cannot pass for a reusable one.
    bool reusable = false;
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::~Connection() = default;

const TlsContextPtr& Connection::tls_context() const { return state_->tls; }
bool Connection::reusable() const { return state_->reusable; }

namespace {

// Asks the proxy for a tunnel to the server, over plain TCP and before TLS starts. The time limit
// is the one open has set on the transport.
asio::awaitable<std::expected<void, ClusterError>> open_tunnel(beast::tcp_stream& transport, beast::flat_buffer& buffer,
                                                               const ServerUrl& server, const ProxySettings& proxy) {
    http::request<http::empty_body> request{http::verb::connect, authority(server), 11};
    request.set(http::field::host, authority(server));
    if (proxy.authorization) request.set(http::field::proxy_authorization, *proxy.authorization);
    auto [write_failed, written] = co_await http::async_write(transport, request, as_result);
    if (write_failed) co_return std::unexpected(connect_failure("proxy: ", write_failed));
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // a successful CONNECT answer has no body, whatever its headers say
    auto [read_failed, read] = co_await http::async_read_header(transport, buffer, answer, as_result);
    if (read_failed) co_return std::unexpected(connect_failure("proxy: ", read_failed));
    unsigned status = answer.get().result_int();
    // In TLS the client speaks first, so bytes behind the proxy's header cannot belong to the
    // server. The buffer must also be empty here because it later holds decrypted answers.
    if (status < 200 || status > 299 || buffer.size() != 0) {
        co_return std::unexpected(
            ClusterError::service("error trying to connect: proxy refused the tunnel with status " + std::to_string(status)));
    }
    co_return std::expected<void, ClusterError>{};
}

// Where to connect: an address as it is, else what name resolution gives. An address needs no
// resolver, whose lookups run on a thread of their own.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, ClusterError>> endpoints_of(
    const asio::any_io_executor& executor, const std::string& host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline) {
    if (auto address = as_address(host)) co_return std::vector<tcp::endpoint>{tcp::endpoint(*address, port)};
    // Name resolution counts against the connect deadline too; the timer only cancels, so it
    // shares ownership of the resolver rather than outliving it.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer resolve_deadline(executor, deadline);
    // Cancelling the timer runs this handler too, with an error; the check keeps that from
    // cancelling the resolver.
    resolve_deadline.async_wait([resolver](const error_code& failed) {
        if (!failed) resolver->cancel();
    });
    auto [resolve_failed, resolved] = co_await resolver->async_resolve(host, std::to_string(port), as_result);
    resolve_deadline.cancel();
    // The resolver's operation ends with this code when the timer cancels it, hence the time-out
    // message.
    if (resolve_failed == asio::error::operation_aborted) {
        co_return std::unexpected(ClusterError::service("error trying to connect: dns error: operation timed out"));
    }
    if (resolve_failed) co_return std::unexpected(connect_failure("dns error: ", resolve_failed));
    std::vector<tcp::endpoint> endpoints;
    // Every resolved endpoint is kept, so the connect can try the next address when one fails.
    for (const auto& entry : resolved) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

}  // namespace

// Resolves, connects, tunnels and shakes hands, in that order and against one deadline. On failure
// the state is dropped with its socket, so the caller never gets a half-open connection.
asio::awaitable<std::expected<std::unique_ptr<Connection>, ClusterError>> Connection::open(
    asio::any_io_executor executor, const ClientSettings& settings, TlsContextPtr tls,
    std::chrono::steady_clock::time_point deadline) {
    auto state = std::make_unique<State>(executor, std::move(tls));
    state->body_limit = settings.limits.body_bytes;
    const ServerUrl& server = settings.server;
    // With a proxy the TCP connection goes to the proxy, while the tunnel target and the verified
    // name remain the server's.
    std::string host = settings.proxy ? settings.proxy->host : server.host;
    std::uint16_t port = settings.proxy ? settings.proxy->port : server.port;

    auto endpoints = co_await endpoints_of(executor, host, port, deadline);
    if (!endpoints) co_return std::unexpected(endpoints.error());
    // The limit is a point in time, not a span for each step: time spent resolving is already gone
    // from it.
    state->transport.expires_at(deadline);
    auto [connect_failed, endpoint] = co_await state->transport.async_connect(*endpoints, as_result);
    if (connect_failed) co_return std::unexpected(connect_failure("", connect_failed));
    // Sends small writes at once instead of holding them back to be joined with later ones.
    state->transport.socket().set_option(tcp::no_delay(true));
    if (settings.proxy) {
        auto tunnel = co_await open_tunnel(state->transport, state->buffer, server, *settings.proxy);
        if (!tunnel) co_return std::unexpected(tunnel.error());
    }

    // tls-server-name replaces the URL's host for verification, as is needed when the URL holds an
    // address that the certificate does not list.
    const std::string& verified_name = settings.tls.server_name ? *settings.tls.server_name : server.host;
    auto& channel = state->channel.emplace(state->transport, state->tls, verified_name, !settings.tls.insecure);
    if (auto handshake_failed = co_await channel.handshake()) {
        co_return std::unexpected(connect_failure("tls handshake: ", handshake_failed));
    }
    // Without this the connect deadline would stay on the transport and fail later requests.
    state->transport.expires_never();
    co_return std::unique_ptr<Connection>(new Connection(std::move(state)));
}

namespace {

// A failed read of an answer. Nothing read at all means a reused connection may have been closed
// by the server while idle.
ExchangeFailure read_failure(const error_code& failed, const http::basic_parser<false>& parser) {
    return ExchangeFailure{exchange_failure("reading answer", failed), !parser.got_some()};
}

}  // namespace

// One step of reading an answer: parses what has been received, and receives more first when
// that is not enough. A clean end of the connection ends a message that runs to it, and is the
// end of the stream before any byte. `need_buffer` (a body piece filled) is handed back as it is.
asio::awaitable<error_code> Connection::parse_some(http::basic_parser<false>& parser) {
    State& state = *state_;
    for (;;) {
        // Bytes left from the last receive are parsed before more are awaited, as they may already
        // hold what the caller needs.
        if (state.buffer.size() > 0) {
            error_code failed;
            state.buffer.consume(parser.put(state.buffer.data(), failed));
            // need_more leaves the incomplete part in the buffer and the next read adds to it. No
            // error means progress, not a finished message, which is why callers loop on the
            // parser's own state.
            if (failed != http::error::need_more) co_return failed;
        }
        auto received = co_await state.channel->read(state.buffer);
        if (received == asio::error::eof) {
            if (!parser.got_some()) co_return error_code(http::error::end_of_stream);
            error_code ended;
            // A body without a stated length is complete at this point; a message that was
            // promised more comes back as partial_message.
            parser.put_eof(ended);
            co_return ended;
        }
        if (received) co_return received;
    }
}

asio::awaitable<std::expected<void, ExchangeFailure>> Connection::write_request(const WireRequest& request) {
    State& state = *state_;
    // Cleared before the first byte goes out, so a failure anywhere in the exchange leaves it
    // false.
    state.reusable = false;
    const std::string bytes = wire_form(request);
    state.transport.expires_after(read_write_timeout);
    auto write_failed = co_await state.channel->write(bytes);
    // No byte of an answer has been read yet, so the flag is true and exchange_on_pool may try
    // again if the connection was a reused one.
    if (write_failed) co_return std::unexpected(ExchangeFailure{exchange_failure("writing request", write_failed), true});
    // Gives the answer a full time-out of its own, whatever the write took. exchange does not
    // renew it, so a whole answer has to arrive within this one span.
    state.transport.expires_after(read_write_timeout);
    co_return std::expected<void, ExchangeFailure>{};
}

asio::awaitable<std::expected<HttpResponse, ExchangeFailure>> Connection::exchange(const WireRequest& request) {
    State& state = *state_;
    auto written = co_await write_request(request);
    if (!written) co_return std::unexpected(written.error());

    http::response_parser<AnswerBody> parser;
    parser.header_limit(header_limit);
    parser.body_limit(state.body_limit);
    // Lets one put carry on from the header into the body; otherwise the parser would stop after
    // the header.
    parser.eager(true);
    while (!parser.is_done()) {
        if (auto read_failed = co_await parse_some(parser)) co_return std::unexpected(read_failure(read_failed, parser));
    }
    state.transport.expires_never();
    state.reusable = parser.get().keep_alive();
    // An idle connection keeps no room sized for the answer it last read.
    state.channel->release_read_buffer();
    // Bytes left over are kept on purpose: idle_and_alive sees them and rejects the connection.
    if (state.buffer.size() == 0) state.buffer.shrink_to_fit();
    co_return HttpResponse{parser.get().result_int(), std::move(parser.get().body())};
}

asio::awaitable<std::expected<unsigned, ExchangeFailure>> Connection::start_streamed(const WireRequest& request) {
    State& state = *state_;
    // Clears what an earlier stream on this connection left behind; otherwise read_body_piece
    // would report that stream's end or failure.
    state.stream_done = false;
    state.pending_failure.reset();
    auto written = co_await write_request(request);
    if (!written) co_return std::unexpected(written.error());

    if (!state.piece) state.piece = std::make_unique<std::array<char, stream_piece_size>>();
    auto& parser = state.streamed.emplace();
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);  // a watch body lasts as long as the watch
    while (!parser.is_header_done()) {
        auto read_failed = co_await parse_some(parser);
        // Body bytes that arrive together with the header have no room yet, and the parser reports
        // that as need_buffer. They wait in the state's buffer for read_body_piece.
        if (read_failed && read_failed != http::error::need_buffer) {
            co_return std::unexpected(read_failure(read_failed, parser));
        }
    }
    state.transport.expires_never();
    co_return parser.get().result_int();
}

// Returns the next bytes of the body, none at its end, or the failure. Needs a start_streamed that
// succeeded, since that makes the parser and the piece used here.
asio::awaitable<std::expected<std::optional<std::string>, BodyReadFailure>> Connection::read_body_piece() {
    State& state = *state_;
    if (state.pending_failure) co_return std::unexpected(*state.pending_failure);
    auto& parser = *state.streamed;
    while (!state.stream_done) {
        // Checked before reading, as an answer without a body is done at once and a further read
        // would wait for bytes that do not come.
        if (parser.is_done()) {
            state.stream_done = true;
            state.reusable = parser.get().keep_alive();
            break;
        }
        auto& piece = *state.piece;
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        // The limit is renewed for each read and lifted after it. A stream can thus last as long
        // as data keeps arriving, and the caller's pauses between calls do not count.
        state.transport.expires_after(read_write_timeout);
        auto read_failed = co_await parse_some(parser);
        state.transport.expires_never();
        if (read_failed == http::error::need_buffer) read_failed = {};
        // The parser lowers size by what it writes. With 65536 bytes of room and 65436 left, it
        // has written 100.
        std::size_t got = piece.size() - parser.get().body().size;
        if (read_failed) {
            std::string message = read_failed == beast::error::timeout ? "operation timed out" : read_failed.message();
            state.pending_failure = BodyReadFailure{is_cut_off(read_failed), std::move(message)};
            state.stream_done = true;
            if (got == 0) co_return std::unexpected(*state.pending_failure);
        }
        // A read may yield framing alone, such as a chunk's header, and no body bytes; then the
        // loop reads on, since an empty piece would tell the caller nothing.
        if (got > 0) co_return std::optional<std::string>(std::string(piece.data(), got));
    }
    if (state.pending_failure) co_return std::unexpected(*state.pending_failure);
    co_return std::optional<std::string>();
}

// Tells whether a kept connection can take another request. The server may still close it just
// afterwards, which is why exchange_on_pool also retries on a reused connection.
bool Connection::idle_and_alive() {
    State& state = *state_;
    if (state.buffer.size() != 0 || state.channel->holds_unread()) return false;
    char probe = 0;
    // Peeking leaves the byte in the socket for TLS to read, and MSG_DONTWAIT keeps the check from
    // blocking.
    ssize_t peeked = ::recv(state.transport.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    // "Nothing to read yet" is the one good result. A return of 0 means that the server has
    // closed, and 1 that it sent something nobody asked for.
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace cluster::detail
