/*
 * Builds a cluster client from a kubeconfig or, when none loads, from the in-cluster service
 * account, and runs its requests. send gives a whole answer over the pool for requests;
 * open_stream gives a body read chunk by chunk over the pool for streams. Both go through
 * Impl::exchange_on_pool and differ in the exchange they name and the function that shapes its
 * outcome. An open stream keeps its connection until next_chunk meets the end of the body or a
 * failure, or until the stream is dropped.
 */
#include "cluster/client.hpp"

#include "answer.hpp"
#include "client_impl.hpp"
#include "kubeconfig.hpp"
#include "logging/logger.hpp"
#include "nodeos/version.hpp"

namespace cluster {

class ResponseStream::Impl {
public:
    Impl(LentConnection connection, unsigned status) : connection_(std::move(connection)), status_(status) {}

    unsigned status() const { return status_; }

    asio::awaitable<std::expected<std::optional<std::string>, BodyReadFailure>> next_chunk() {
        // Once the body has ended or failed, later calls land here and report a plain end; a
        // failure is therefore told once.
        if (!connection_) co_return std::optional<std::string>();
        auto piece = co_await (**connection_).read_body_piece();
        // A body read to its end leaves a connection that can serve the next stream; after a
        // failure it is not reusable and only frees its place.
        if (!piece || !*piece) connection_.reset();
        co_return piece;
    }

private:
    // Resetting this runs the destructor of LentConnection, which hands the connection back to its
    // pool.
    std::optional<LentConnection> connection_;
    unsigned status_;
};

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because deleting an Impl needs its complete
// type.
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

unsigned ResponseStream::status() const { return impl_->status(); }

asio::awaitable<std::expected<std::optional<std::string>, BodyReadFailure>> ResponseStream::next_chunk() {
    co_return co_await impl_->next_chunk();
}

std::expected<ClusterClient, ClusterError> ClusterClient::from_environment(asio::any_io_executor executor,
                                                                           std::string_view program, ClientLimits limits) {
    return from_sources(std::move(executor), ConfigSources::from_process(), program, limits);
}

std::expected<ClusterClient, ClusterError> ClusterClient::from_sources(asio::any_io_executor executor,
                                                                       const ConfigSources& sources,
                                                                       std::string_view program, ClientLimits limits) {
    std::expected<detail::ClientSettings, ClusterError> settings;
    auto loaded = detail::load_kubeconfig(sources);
    if (loaded) {
        // A kubeconfig that loads but cannot be turned into settings ends at the check below; the
        // in-cluster account is tried just when loading fails.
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
    settings->user_agent = nodeos::user_agent(program);
    settings->limits = limits;
    // The store is created from the settings before they are moved into the client below, so this
    // order must stay.
    auto credentials = detail::CredentialStore::create(*settings);
    if (!credentials) return std::unexpected(credentials.error());
    return ClusterClient(std::make_shared<Impl>(std::move(executor), std::move(*settings), std::move(*credentials)));
}

namespace {

// Leaves the outcome untouched: an answer of 404 is still an HttpResponse here, and the caller has
// to look at its status.
std::expected<HttpResponse, ClusterError> answer_as_it_is(std::expected<HttpResponse, ClusterError> answer) {
    return answer;
}

std::expected<ResponseStream, ClusterError> stream_of(
    std::expected<std::pair<LentConnection, unsigned>, ClusterError> started) {
    if (!started) return std::unexpected(std::move(started.error()));
    // These names refer into `started`, so the move below takes the connection out of it and into
    // the stream.
    auto& [connection, status] = *started;
    return ResponseStream(std::make_unique<ResponseStream::Impl>(std::move(connection), status));
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, ClusterError>> ClusterClient::send(HttpRequest request) const {
    return send_and_finish<HttpResponse>(std::move(request), &answer_as_it_is);
}

// The stream holds the client's share through its connection's pool, so it may outlive this handle.
asio::awaitable<std::expected<ResponseStream, ClusterError>> ClusterClient::open_stream(HttpRequest request) const {
    // This is no coroutine: prepare picks the credential when open_stream is called, not when its
    // result is awaited.
    return Impl::exchange_on_pool<unsigned>(impl_, impl_->prepare(std::move(request)), impl_->streams(),
                                            &Connection::start_streamed, &stream_of);
}

const ClientLimits& ClusterClient::limits() const { return impl_->settings().limits; }

std::string ClusterClient::debug_text() const {
    return "ClusterClient { server: " + jsonread::debug_quote(impl_->settings().server.display()) + " }";
}

}  // namespace cluster
