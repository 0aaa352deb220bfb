#include "cluster/client.hpp"

#include <limits>
#include <type_traits>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "answer.hpp"
#include "client_settings.hpp"
#include "connection.hpp"
#include "connection_pool.hpp"
#include "credentials.hpp"
#include "kubeconfig.hpp"
#include "logging/logger.hpp"

namespace cluster {

namespace asio = boost::asio;
using detail::Connection;
using detail::WireRequest;

using ConnectionPool = detail::BasicConnectionPool<Connection>;

// A connection lent by one of the client's pools, or a place in it to open one in. It goes back
// when dropped, whatever happened meanwhile, so no failure path can keep a place taken.
class LentConnection {
public:
    LentConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    LentConnection(LentConnection&&) noexcept = default;
    LentConnection& operator=(LentConnection&&) = delete;
    ~LentConnection() { give_back(); }

    bool empty() const { return connection_ == nullptr; }
    void fill(std::unique_ptr<Connection> connection) { connection_ = std::move(connection); }
    Connection& operator*() const { return *connection_; }
    void give_back() {
        if (pool_) pool_->give_back(std::move(connection_));
        pool_.reset();
    }

private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> connection_;
};

class ClusterClient::Impl {
public:
    Impl(asio::any_io_executor executor, detail::ClientSettings settings,
         std::shared_ptr<detail::CredentialStore> credentials)
        : executor_(std::move(executor)), settings_(std::move(settings)), credentials_(std::move(credentials)) {}

    const detail::ClientSettings& settings() const { return settings_; }
    // Requests share a bounded pool. Streams (the watch) have connections of their own, so a
    // long-lived stream never takes a place from requests, nor waits behind them.
    const std::shared_ptr<ConnectionPool>& requests() const { return requests_; }
    const std::shared_ptr<ConnectionPool>& streams() const { return streams_; }

    // What a pooled exchange gives: a whole answer, its connection already handed back; or the
    // status of a streamed answer with the connection that goes on reading its body.
    template <class Result>
    using Exchanged =
        std::conditional_t<std::is_same_v<Result, HttpResponse>, HttpResponse, std::pair<LentConnection, Result>>;

    // Runs one exchange (`Connection::exchange` or `Connection::start_streamed`) of the request,
    // with the current credential, on a pooled connection when one is alive, else on a new one. A
    // pooled connection that the server closed while it sat idle fails before any byte of an
    // answer; the next one is tried instead. Static, with the client's share taken by value: a
    // request is then this one coroutine frame above the pool's wait.
    template <class Result>
    static asio::awaitable<std::expected<Exchanged<Result>, ClusterError>> exchange_on_pool(
        std::shared_ptr<Impl> self, HttpRequest request, std::shared_ptr<ConnectionPool> pool,
        asio::awaitable<std::expected<Result, detail::ExchangeFailure>> (Connection::*exchange)(const WireRequest&)) {
        auto prepared = self->prepare(std::move(request));
        if (!prepared) co_return std::unexpected(prepared.error());
        const auto& [wire, credential] = *prepared;
        const auto executor = co_await asio::this_coro::executor;
        while (true) {
            // Waiting for a place counts against the connect time-out.
            auto deadline = std::chrono::steady_clock::now() + detail::connect_timeout;
            auto attempt = pool->try_acquire(credential.tls, executor, deadline);
            if (auto* ticket = std::get_if<ConnectionPool::Ticket>(&attempt)) {
                co_await pool->wait(*ticket);
                auto handed = pool->collect(std::move(*ticket), credential.tls);
                if (!handed) {
                    co_return std::unexpected(ClusterError::service(
                        "error trying to connect: operation timed out while waiting for a free connection"));
                }
                attempt = std::move(*handed);
            }
            LentConnection connection(pool, std::get<ConnectionPool::Grant>(std::move(attempt)));
            const bool reused = !connection.empty();
            if (!reused) {
                auto opened = co_await Connection::open(self->executor_, self->settings_, credential.tls, deadline);
                if (!opened) co_return std::unexpected(opened.error());
                connection.fill(std::move(*opened));
            }
            auto result = co_await ((*connection).*exchange)(wire);
            if (!result) {
                if (reused && result.error().before_answer) continue;
                co_return std::unexpected(result.error().error);
            }
            self->answered(status_of(*result), credential);
            if constexpr (std::is_same_v<Result, HttpResponse>) {
                connection.give_back();
                co_return std::move(*result);
            } else {
                co_return std::pair{std::move(connection), std::move(*result)};
            }
        }
    }

private:
    // The status code of either kind of exchange result.
    static unsigned status_of(const HttpResponse& answer) { return answer.status; }
    static unsigned status_of(unsigned status) { return status; }

    std::expected<std::pair<WireRequest, detail::Credential>, ClusterError> prepare(HttpRequest request) {
        auto credential = credentials_->current();
        if (!credential) return std::unexpected(credential.error());
        std::string target = settings_.server.path_prefix + request.target;
        WireRequest wire{std::move(request), std::move(target), settings_.server.host_header, credential->authorization};
        return std::pair{std::move(wire), std::move(*credential)};
    }

    void answered(unsigned status, const detail::Credential& credential) {
        // The request that got 401 fails as it is; the next one fetches a fresh credential.
        if (status == 401) credentials_->rejected(credential);
    }

    asio::any_io_executor executor_;
    const detail::ClientSettings settings_;
    std::shared_ptr<detail::CredentialStore> credentials_;
    std::shared_ptr<ConnectionPool> requests_ = std::make_shared<ConnectionPool>(detail::max_connections);
    std::shared_ptr<ConnectionPool> streams_ =
        std::make_shared<ConnectionPool>(std::numeric_limits<std::size_t>::max());
};

class ResponseStream::Impl {
public:
    Impl(LentConnection connection, unsigned status) : connection_(std::move(connection)), status_(status) {}

    unsigned status() const { return status_; }

    asio::awaitable<std::expected<std::optional<std::string>, BodyReadFailure>> next_chunk() {
        if (!connection_) co_return std::optional<std::string>();
        auto piece = co_await (**connection_).read_body_piece();
        // A body read to its end leaves a connection that can serve the next stream; after a
        // failure it is not reusable and only frees its place.
        if (!piece || !*piece) connection_.reset();
        co_return piece;
    }

private:
    std::optional<LentConnection> connection_;
    unsigned status_;
};

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

unsigned ResponseStream::status() const { return impl_->status(); }

asio::awaitable<std::expected<std::optional<std::string>, BodyReadFailure>> ResponseStream::next_chunk() {
    co_return co_await impl_->next_chunk();
}

std::expected<ClusterClient, ClusterError> ClusterClient::from_environment(asio::any_io_executor executor) {
    return from_sources(std::move(executor), ConfigSources::from_process());
}

std::expected<ClusterClient, ClusterError> ClusterClient::from_sources(asio::any_io_executor executor,
                                                                       const ConfigSources& sources) {
    std::expected<detail::ClientSettings, ClusterError> settings;
    auto loaded = detail::load_kubeconfig(sources);
    if (loaded) {
        settings = detail::settings_from_kubeconfig(*loaded, sources);
    } else {
        logging::trace(detail::log_target, "no local config found, falling back to local in-cluster config");
        auto in_cluster = detail::settings_in_cluster(sources);
        if (!in_cluster) {
            return std::unexpected(ClusterError::infer_config("failed to load kubeconfig: " + loaded.error() +
                                                              "; failed to load in-cluster configuration: " +
                                                              in_cluster.error()));
        }
        settings = std::move(*in_cluster);
    }
    if (!settings) return std::unexpected(settings.error());
    auto credentials = detail::CredentialStore::create(*settings);
    if (!credentials) return std::unexpected(credentials.error());
    return ClusterClient(std::make_shared<Impl>(std::move(executor), std::move(*settings), std::move(*credentials)));
}

asio::awaitable<std::expected<HttpResponse, ClusterError>> ClusterClient::send(HttpRequest request) const {
    return Impl::exchange_on_pool(impl_, std::move(request), impl_->requests(), &Connection::exchange);
}

asio::awaitable<std::expected<ResponseStream, ClusterError>> ClusterClient::open_stream(HttpRequest request) const {
    auto impl = impl_;  // the stream may outlive this handle
    auto started = co_await Impl::exchange_on_pool(impl, std::move(request), impl->streams(), &Connection::start_streamed);
    if (!started) co_return std::unexpected(started.error());
    auto& [connection, status] = *started;
    co_return ResponseStream(std::make_unique<ResponseStream::Impl>(std::move(connection), status));
}

std::string ClusterClient::debug_text() const {
    return "ClusterClient { server: " + jsonread::debug_quote(impl_->settings().server.display()) + " }";
}

}  // namespace cluster
