// ClusterClient: the authenticated HTTPS connection to the API server. A cheap-to-copy handle;
// copies share one configuration, one credential cache and one keep-alive connection pool and
// may be used from several threads at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cluster/cluster_error.hpp"
#include "cluster/config_sources.hpp"
#include "cluster/options.hpp"

namespace cluster {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query, appended to the server URL's path
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpResponse {
    unsigned status = 0;
    std::string body;
};

// Why reading a streamed body stopped early. `cut_off` marks an unexpected end of the body (the
// connection closed in the middle of a chunk or before the announced length).
struct BodyReadFailure {
    bool cut_off = false;
    std::string message;
};

// The body of an answer read as it arrives (watch streams).
class ResponseStream {
public:
    class Impl;
    explicit ResponseStream(std::unique_ptr<Impl> impl);
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    unsigned status() const;
    // The next piece of the body, none at its end, or the failure that stopped reading.
    boost::asio::awaitable<std::expected<std::optional<std::string>, BodyReadFailure>> next_chunk();

private:
    std::unique_ptr<Impl> impl_;
};

// The program a client names in the User-Agent of its requests unless its creator names another.
inline constexpr std::string_view operator_program = "nodeos-operator";

class ClusterClient {
public:
    class Impl;

    // Kubeconfig (KUBECONFIG, else ~/.kube/config), else the in-cluster service account; runs
    // an exec credential plugin if the kubeconfig names one. Contacts no API server. Every
    // request names `program` and the build's version in its User-Agent; no answer is held past
    // `limits`.
    static std::expected<ClusterClient, ClusterError> from_environment(boost::asio::any_io_executor executor,
                                                                       std::string_view program = operator_program,
                                                                       ClientLimits limits = {});
    // The same, with the configuration sources given instead of read from the process.
    static std::expected<ClusterClient, ClusterError> from_sources(boost::asio::any_io_executor executor,
                                                                   const ConfigSources& sources,
                                                                   std::string_view program = operator_program,
                                                                   ClientLimits limits = {});

    boost::asio::awaitable<std::expected<HttpResponse, ClusterError>> send(HttpRequest request) const;

    // How the answer to a request becomes the request's value.
    template <class Value>
    using AnswerFinish = std::expected<Value, ClusterError> (*)(std::expected<HttpResponse, ClusterError>);
    // Sends the request and turns its answer into a value with `finish`, within the request's own
    // coroutine frame, so that a caller that only does that needs no frame of its own; a request
    // that could not be built fails as it is. Defined for the cluster library's own value types.
    template <class Value>
    boost::asio::awaitable<std::expected<Value, ClusterError>> send_and_finish(
        std::expected<HttpRequest, ClusterError> request, AnswerFinish<Value> finish) const;
    boost::asio::awaitable<std::expected<ResponseStream, ClusterError>> open_stream(HttpRequest request) const;

    const ClientLimits& limits() const;

    // Names the server; shows no credential.
    std::string debug_text() const;

    explicit ClusterClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace cluster
