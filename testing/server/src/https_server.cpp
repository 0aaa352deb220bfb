#include "https_server.hpp"

#include "admin_endpoint.hpp"
#include "api_handler.hpp"
#include "api_status.hpp"
#include "connection_stats.hpp"
#include "discovery.hpp"
#include "request_target.hpp"
#include "watch_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace testcluster {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_body_bytes = 64 * 1024 * 1024;

bool add_client_ca(ssl::context& context, const std::string& ca_pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())), &BIO_free);
    X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!ca) return false;
    bool added = SSL_CTX_add_client_CA(context.native_handle(), ca) == 1;
    X509_free(ca);
    return added;
}

// Takes the body over: it may be up to 64 MB and the request is not needed after this.
ApiRequest to_api_request(http::request<http::string_body>& request) {
    ApiRequest api;
    api.method = std::string(request.method_string());
    api.target = std::string(request.target());
    if (auto parsed = parse_request_target(api.target)) {
        api.path = std::move(parsed->path);
        api.query = std::move(parsed->query);
    } else {
        api.path = api.target.substr(0, api.target.find('?'));
    }
    api.content_type = std::string(request[http::field::content_type]);
    api.body = std::move(request.body());
    for (const auto& field : request) api.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return api;
}

}  // namespace

struct HttpsServer::Impl {
    ServerConfig config;
    ServerParts parts;
    WatchRegistry watches;  // before `io`: watch frames destroyed with `io` still unregister
    ConnectionStats connections;  // before `io` too: sessions destroyed with `io` still count down
    asio::io_context io{static_cast<int>(config.threads)};
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    asio::signal_set signals{io, SIGINT, SIGTERM};
    ApiHandler handler{parts.store, config.rules};
    std::string server_address;
    unsigned short bound_port = 0;

    Impl(ServerConfig server_config, ServerParts server_parts)
        : config(std::move(server_config)), parts(server_parts) {}

    std::expected<void, std::string> set_up();
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> housekeeping_loop();
    asio::awaitable<void> session(tcp::socket socket);
    enum class RequestRead { Read, Idle, Failed };
    asio::awaitable<RequestRead> read_request(TlsStream& stream, beast::flat_buffer& buffer,
                                              http::request_parser<http::string_body>& parser);
    std::variant<ApiResponse, std::optional<FaultRule>> screen(const ApiRequest& api, bool peer_verified);
    HandlerResult answer(const ApiRequest& api);
    asio::awaitable<bool> serve(TlsStream& stream, http::request<http::string_body>& request, bool peer_verified);
    asio::awaitable<bool> respond(TlsStream& stream, ApiResponse answer, unsigned version, bool keep_alive);
    asio::awaitable<bool> respond_and_reset(TlsStream& stream, ApiResponse answer, unsigned version,
                                            std::optional<std::size_t> after_bytes);
    bool authenticated(const ApiRequest& request, bool peer_verified) const;
    void stop();
};

std::expected<void, std::string> HttpsServer::Impl::set_up() {
    beast::error_code error;
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    std::string chain = config.tls.server.certificate_pem + config.tls.ca.certificate_pem;
    tls.use_certificate_chain(asio::buffer(chain), error);
    if (!error) tls.use_private_key(asio::buffer(config.tls.server.key_pem), ssl::context::pem, error);
    if (!error) tls.add_certificate_authority(asio::buffer(config.tls.ca.certificate_pem), error);
    if (error) return std::unexpected(fmt::format("TLS set-up failed: {}", error.message()));
    if (!add_client_ca(tls, config.tls.ca.certificate_pem)) return std::unexpected("TLS set-up failed: client CA list");
    // Ask for a client certificate but accept connections without one: the token is the other way in.
    tls.set_verify_mode(ssl::verify_peer);

    auto address = asio::ip::make_address(config.host, error);
    if (error) return std::unexpected(fmt::format("bad listen address {}: {}", config.host, error.message()));
    tcp::endpoint endpoint{address, config.port};
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(fmt::format("cannot listen on {}:{}: {}", config.host, config.port, error.message()));
    bound_port = acceptor.local_endpoint().port();
    server_address = fmt::format("{}:{}", config.host, bound_port);
    signals.async_wait([this](const beast::error_code& signal_error, int) {
        if (!signal_error) stop();
    });
    return {};
}

void HttpsServer::Impl::stop() {
    beast::error_code ignored;
    acceptor.close(ignored);
    watches.close_all();
    io.stop();
}

bool HttpsServer::Impl::authenticated(const ApiRequest& request, bool peer_verified) const {
    if (peer_verified) return true;
    for (const auto& [name, value] : request.headers)
        if (beast::iequals(name, "authorization")) return value == "Bearer " + config.token;
    return false;
}

asio::awaitable<void> HttpsServer::Impl::accept_loop() {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(io), tuple_awaitable);
        if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (error) continue;
        if (parts.faults.refusing_connections()) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto executor = socket.get_executor();
        // A fault in one connection must not end the server: report it and drop the connection.
        asio::co_spawn(executor, session(std::move(socket)), [](std::exception_ptr failure) {
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& exception) {
                fmt::print(stderr, "nodeos-testcluster: connection failed: {}\n", exception.what());
            }
        });
    }
}

// The stand-ins for the kubelet and the disruption controller act on a timer: pods whose
// Terminating time is up are removed, budget syncs that are due run.
asio::awaitable<void> HttpsServer::Impl::housekeeping_loop() {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(100));
        auto [error] = co_await timer.async_wait(tuple_awaitable);
        if (error || !acceptor.is_open()) co_return;
        handler.housekeeping(std::chrono::steady_clock::now());
    }
}

asio::awaitable<void> HttpsServer::Impl::session(tcp::socket socket) {
    ConnectionStats::Held held(connections);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    TlsStream stream{beast::tcp_stream(std::move(socket)), tls};
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, tuple_awaitable);
    if (handshake_error) co_return;
    X509* peer = SSL_get1_peer_certificate(stream.native_handle());
    bool peer_verified = peer && SSL_get_verify_result(stream.native_handle()) == X509_V_OK;
    if (peer) X509_free(peer);

    beast::flat_buffer buffer;
    bool idle = false;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(max_body_bytes);
        RequestRead read = co_await read_request(stream, buffer, parser);
        idle = read == RequestRead::Idle;
        if (read != RequestRead::Read) break;
        bool reusable = co_await serve(stream, parser.get(), peer_verified);
        if (!reusable) break;
    }
    if (beast::get_lowest_layer(stream).socket().is_open()) {
        // The close_notify goes out at once; an idle client is not waited for to answer it, as an
        // HTTP server closing an idle connection does not wait.
        beast::get_lowest_layer(stream).expires_after(idle ? std::chrono::milliseconds(100) : std::chrono::seconds(2));
        co_await stream.async_shutdown(tuple_awaitable);
    }
}

// Reads the next request; a connection on which no request begins within the idle timeout is
// idle. The stream's own deadline is not used for that: it closes the socket when it fires, and
// the server is to say goodbye with a TLS close_notify, as an HTTP server closing an idle
// keep-alive connection does. Waiting on the socket alone would not do either: the TLS layer may
// already hold the request's bytes, read together with the handshake or an earlier request.
asio::awaitable<HttpsServer::Impl::RequestRead> HttpsServer::Impl::read_request(
    TlsStream& stream, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
    tcp::socket& socket = beast::get_lowest_layer(stream).socket();
    beast::get_lowest_layer(stream).expires_after(std::chrono::minutes(5));
    // Cleared before anything else runs on the strand, so that a timer handler already queued when
    // the header arrived leaves the socket alone.
    auto reading_header = std::make_shared<bool>(true);
    asio::steady_timer idle{socket.get_executor(), config.idle_timeout};
    idle.async_wait([&socket, reading_header](const beast::error_code& error) {
        if (error || !*reading_header) return;
        beast::error_code ignored;
        socket.cancel(ignored);
    });
    auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    (void)header_bytes;
    *reading_header = false;
    idle.cancel();
    if (header_error == asio::error::operation_aborted && !parser.got_some()) co_return RequestRead::Idle;
    if (header_error) co_return RequestRead::Failed;
    auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    (void)body_bytes;
    co_return body_error ? RequestRead::Failed : RequestRead::Read;
}

namespace {

http::response<http::string_body> to_response(ApiResponse answer, unsigned version, bool keep_alive) {
    http::response<http::string_body> response;
    response.result(answer.status);
    response.version(version);
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    response.set(http::field::cache_control, "no-cache, private");
    // Inserted, not set: a header such as Warning may come more than once.
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.body() = std::move(answer.body);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    return response;
}

// An abortive close: with a zero linger time the kernel drops the connection with a RST instead
// of the orderly FIN, as a crashing peer or a middlebox timing out does.
void reset_connection(TlsStream& stream) {
    beast::error_code ignored;
    tcp::socket& socket = beast::get_lowest_layer(stream).socket();
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace

asio::awaitable<bool> HttpsServer::Impl::respond(TlsStream& stream, ApiResponse answer, unsigned version, bool keep_alive) {
    auto response = to_response(std::move(answer), version, keep_alive);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [error, written] = co_await http::async_write(stream, response, tuple_awaitable);
    (void)written;
    co_return !error && keep_alive;
}

// The answer has been computed, so a change the request asked for is stored: the client loses only
// the news of it, which is what it must cope with when a connection breaks in the middle.
asio::awaitable<bool> HttpsServer::Impl::respond_and_reset(TlsStream& stream, ApiResponse answer, unsigned version,
                                                           std::optional<std::size_t> after_bytes) {
    std::ostringstream serialised;
    serialised << to_response(std::move(answer), version, true);
    std::string text = std::move(serialised).str();
    std::size_t sent = std::min(after_bytes.value_or(text.size() / 2), text.size());
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(text.data(), sent), tuple_awaitable);
    (void)error;
    (void)written;
    reset_connection(stream);
    co_return false;
}

// Everything decided before the resource API runs: credentials, admin paths and fault rules. An
// answer ends the request; otherwise the fault (if any) still applies to what follows.
std::variant<ApiResponse, std::optional<FaultRule>> HttpsServer::Impl::screen(const ApiRequest& api, bool peer_verified) {
    if (!is_admin_path(api.path)) parts.requests.record(api);
    if (!authenticated(api, peer_verified)) return unauthorized();
    if (is_admin_path(api.path)) {
        AdminTargets targets{parts.store, parts.faults, parts.requests, connections, [this] { watches.close_all(); }};
        return admin_answer(api, targets);
    }
    std::optional<FaultRule> fault = parts.faults.take(api.method, api.path, ApiHandler::is_watch(api));
    if (fault) {
        if (auto direct = fault->direct_answer()) return std::move(*direct);
    }
    return fault;
}

HandlerResult HttpsServer::Impl::answer(const ApiRequest& api) {
    // No discovery document lives under the resource paths: they skip its comparisons.
    if (ApiHandler::is_resource_path(api.path)) return handler.handle(api);
    if (auto document = discovery_answer(api, server_address, config.rules.crds)) return std::move(*document);
    return handler.handle(api);
}

// Each co_await stands alone as a statement: GCC 12 miscompiles co_await inside conditions and
// larger expressions.
asio::awaitable<bool> HttpsServer::Impl::serve(TlsStream& stream, http::request<http::string_body>& request,
                                                bool peer_verified) {
    ApiRequest api = to_api_request(request);
    unsigned version = request.version();
    bool keep_alive = request.keep_alive();
    auto screened = screen(api, peer_verified);
    if (auto* early = std::get_if<ApiResponse>(&screened)) {
        bool reusable = co_await respond(stream, std::move(*early), version, keep_alive);
        co_return reusable;
    }
    std::optional<FaultRule> fault = std::get<std::optional<FaultRule>>(std::move(screened));
    if (fault && fault->action == FaultAction::Delay) {
        asio::steady_timer timer{stream.get_executor(), fault->delay};
        co_await timer.async_wait(tuple_awaitable);
        fault.reset();
    }
    HandlerResult result = answer(api);
    if (fault && fault->action == FaultAction::Reset) {
        // A watch is reset before its first byte: its answer has no end to stop short of.
        if (auto* direct = std::get_if<ApiResponse>(&result)) {
            bool reusable = co_await respond_and_reset(stream, std::move(*direct), version, fault->after_bytes);
            co_return reusable;
        }
        reset_connection(stream);
        co_return false;
    }
    if (fault && fault->action == FaultAction::AddHeaders) {
        if (auto* direct = std::get_if<ApiResponse>(&result)) {
            direct->headers.insert(direct->headers.end(), fault->headers.begin(), fault->headers.end());
        }
    }
    if (auto* direct = std::get_if<ApiResponse>(&result)) {
        bool reusable = co_await respond(stream, std::move(*direct), version, keep_alive);
        co_return reusable;
    }
    WatchContext context{parts.store, watches, config.bookmark_interval};
    bool reusable = co_await stream_watch(stream, std::get<WatchPlan>(std::move(result)), std::move(fault), version,
                                          keep_alive, context);
    co_return reusable;
}

std::expected<std::unique_ptr<HttpsServer>, std::string> HttpsServer::create(ServerConfig config, ServerParts parts) {
    auto impl = std::make_unique<Impl>(std::move(config), parts);
    auto ready = impl->set_up();
    if (!ready) return std::unexpected(ready.error());
    return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsServer::~HttpsServer() = default;

unsigned short HttpsServer::port() const { return impl_->bound_port; }

void HttpsServer::run() {
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    asio::co_spawn(asio::make_strand(impl_->io), impl_->housekeeping_loop(), asio::detached);
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < impl_->config.threads; ++i) workers.emplace_back([this] { impl_->io.run(); });
    impl_->io.run();
    for (auto& worker : workers) worker.join();
    // The store outlives this server; watches open at the stop must not keep its timers past it.
    impl_->parts.store.unsubscribe_all();
}

}  // namespace testcluster
