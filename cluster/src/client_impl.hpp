// The client's shared state and the one procedure that runs a request on its pooled connections.
// Private to the cluster library: the client and the resource handles instantiate the exchange
// for their own value types.
#pragma once

#include <chrono>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "client_settings.hpp"
#include "cluster/client.hpp"
#include "connection.hpp"
#include "connection_pool.hpp"
#include "credentials.hpp"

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
    // `max_idle`: how long the pools keep an idle connection for reuse (tests ask for less).
    Impl(asio::any_io_executor executor, detail::ClientSettings settings,
         std::shared_ptr<detail::CredentialStore> credentials,
         std::chrono::steady_clock::duration max_idle = detail::max_idle_time)
        : executor_(std::move(executor)),
          settings_(std::move(settings)),
          credentials_(std::move(credentials)),
          requests_(std::make_shared<ConnectionPool>(detail::max_connections, max_idle)),
          streams_(std::make_shared<ConnectionPool>(std::numeric_limits<std::size_t>::max(), max_idle)) {}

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

    // The request as it goes on the wire, with the credential it was sent with (whose header
    // value moved into the request).
    using Prepared = std::pair<WireRequest, detail::Credential>;
    std::expected<Prepared, ClusterError> prepare(std::expected<HttpRequest, ClusterError> request) const {
        if (!request) return std::unexpected(std::move(request.error()));
        auto credential = credentials_->current();
        if (!credential) return std::unexpected(credential.error());
        request->target.insert(0, settings_.server.path_prefix);
        std::optional<std::string> authorization = std::move(credential->authorization);
        credential->authorization.reset();
        return Prepared{WireRequest{std::move(*request), settings_.server.host_header, settings_.user_agent,
                                    std::move(authorization)},
                        std::move(*credential)};
    }

    // Runs one exchange (`Connection::exchange` or `Connection::start_streamed`) of the request,
    // with the current credential, on a pooled connection when one is alive, else on a new one. A
    // pooled connection that the server closed while it sat idle fails before any byte of an
    // answer; the next one is tried instead. Whatever the outcome, `finish` turns it into the
    // value given. Static, with the client's share taken by value: a request is then this one
    // coroutine frame above the pool's wait, from the request's start to its value.
    template <class Result, class Finish>
    static asio::awaitable<std::invoke_result_t<Finish, std::expected<Exchanged<Result>, ClusterError>>> exchange_on_pool(
        std::shared_ptr<Impl> self, std::expected<Prepared, ClusterError> prepared, std::shared_ptr<ConnectionPool> pool,
        asio::awaitable<std::expected<Result, detail::ExchangeFailure>> (Connection::*exchange)(const WireRequest&),
        Finish finish) {
        using Outcome = std::expected<Exchanged<Result>, ClusterError>;
        if (!prepared) co_return finish(Outcome(std::unexpected(std::move(prepared.error()))));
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
                    co_return finish(Outcome(std::unexpected(ClusterError::service(
                        "error trying to connect: operation timed out while waiting for a free connection"))));
                }
                attempt = std::move(*handed);
            }
            LentConnection connection(pool, std::get<ConnectionPool::Grant>(std::move(attempt)));
            const bool reused = !connection.empty();
            if (!reused) {
                auto opened = co_await Connection::open(self->executor_, self->settings_, credential.tls, deadline);
                if (!opened) co_return finish(Outcome(std::unexpected(std::move(opened.error()))));
                connection.fill(std::move(*opened));
            }
            auto result = co_await ((*connection).*exchange)(wire);
            if (!result) {
                if (reused && result.error().before_answer) continue;
                co_return finish(Outcome(std::unexpected(std::move(result.error().error))));
            }
            self->answered(status_of(*result), credential);
            if constexpr (std::is_same_v<Result, HttpResponse>) {
                connection.give_back();
                co_return finish(Outcome(std::move(*result)));
            } else {
                co_return finish(Outcome(std::pair{std::move(connection), std::move(*result)}));
            }
        }
    }

private:
    // The status code of either kind of exchange result.
    static unsigned status_of(const HttpResponse& answer) { return answer.status; }
    static unsigned status_of(unsigned status) { return status; }

    void answered(unsigned status, const detail::Credential& credential) {
        // The request that got 401 fails as it is; the next one fetches a fresh credential.
        if (status == 401) credentials_->rejected(credential);
    }

    asio::any_io_executor executor_;
    const detail::ClientSettings settings_;
    std::shared_ptr<detail::CredentialStore> credentials_;
    std::shared_ptr<ConnectionPool> requests_;
    std::shared_ptr<ConnectionPool> streams_;
};

template <class Value>
asio::awaitable<std::expected<Value, ClusterError>> ClusterClient::send_and_finish(
    std::expected<HttpRequest, ClusterError> request, AnswerFinish<Value> finish) const {
    return Impl::exchange_on_pool<HttpResponse>(impl_, impl_->prepare(std::move(request)), impl_->requests(),
                                                &Connection::exchange, finish);
}

}  // namespace cluster
