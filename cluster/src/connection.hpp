// One keep-alive HTTPS connection to the API server (directly or through an HTTP CONNECT proxy):
// connect by a deadline (30 s from the start of the request, time spent waiting for a place in the
// pool included), verify the server, then exchange requests one at a time with a
// 295 s deadline on every write and read. Beast and OpenSSL stay inside connection.cpp and the TLS
// channel it runs over.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

#include "client_settings.hpp"
#include "cluster/client.hpp"
#include "cluster/cluster_error.hpp"
#include "credentials.hpp"

namespace cluster::detail {

inline constexpr std::chrono::seconds connect_timeout{30};
inline constexpr std::chrono::seconds read_write_timeout{295};

// A request as it goes on the wire: the full target (server path prefix included), the headers
// every request of the client carries and the credential header, besides the caller's method,
// headers and body.
struct WireRequest {
    HttpRequest request;  // its target already starts with the server URL's path
    std::string_view host;  // this and the User-Agent are the client's settings, which outlive every request
    std::string_view user_agent;
    std::optional<std::string> authorization;
};

// A failed exchange. `before_answer` is set when no byte of an answer arrived: on a reused
// connection that means the server had closed it while idle, and a fresh connection may be tried.
struct ExchangeFailure {
    ClusterError error;
    bool before_answer = false;
};

class Connection {
public:
    static boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, ClusterError>> open(
        boost::asio::any_io_executor executor, const ClientSettings& settings, TlsContextPtr tls,
        std::chrono::steady_clock::time_point deadline);
    ~Connection();

    // Sends the request and reads the whole answer.
    boost::asio::awaitable<std::expected<HttpResponse, ExchangeFailure>> exchange(const WireRequest& request);

    // Sends the request and reads the status line and headers; the body follows with read_body_piece.
    boost::asio::awaitable<std::expected<unsigned, ExchangeFailure>> start_streamed(const WireRequest& request);
    // The next bytes of a streamed body, none at its end.
    boost::asio::awaitable<std::expected<std::optional<std::string>, BodyReadFailure>> read_body_piece();

    // The last answer was read to its end and the server keeps the connection open.
    bool reusable() const;
    // An idle connection whose server has closed it (or sent anything at all) is not alive.
    bool idle_and_alive();
    const TlsContextPtr& tls_context() const;

    std::chrono::steady_clock::time_point idle_since{};

private:
    struct State;
    explicit Connection(std::unique_ptr<State> state);
    boost::asio::awaitable<boost::system::error_code> parse_some(boost::beast::http::basic_parser<false>& parser);
    // Writes the request and starts the deadline of reading its answer.
    boost::asio::awaitable<std::expected<void, ExchangeFailure>> write_request(const WireRequest& request);

    std::unique_ptr<State> state_;
};

}  // namespace cluster::detail
