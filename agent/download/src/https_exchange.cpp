/*
 * Brings a connection from a URL to the point where a request can be sent, and supplies the
 * request text and the step from one redirect to the next. connect_and_handshake looks up the
 * host, connects and shakes hands in that order, and stops at the first failure, naming its stage
 * so that the caller can word the message. The remaining functions work from their arguments
 * alone: the caller sends the text, counts the redirects and repeats the exchange with the URL
 * that follow_redirect returns.
 */
#include "https_exchange.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

namespace download::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The timer's handler may run after this coroutine has finished, so it holds the resolver only weakly.
asio::awaitable<std::expected<tcp::resolver::results_type, error_code>> resolve_within(
    const HttpsUrl& url, std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer deadline(executor, timeout);
    deadline.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](const error_code& cancelled) {
        // Cancelling the timer also runs this handler, with an error set; the lookup is cancelled
        // only when the time has really run out.
        if (auto waiting = weak.lock(); waiting && !cancelled) waiting->cancel();
    });
    // With numeric_host an address is only converted, with no DNS query.
    const auto flags = url.host_is_address ? tcp::resolver::numeric_host : tcp::resolver::flags{};
    auto [failed, endpoints] =
        co_await resolver->async_resolve(url.host, url.port, flags, asio::as_tuple(asio::use_awaitable));
    deadline.cancel();
    // The abort comes from the deadline above, so it is reported as a timeout rather than as a
    // cancelled operation.
    if (failed == asio::error::operation_aborted) {
        co_return std::unexpected(error_code(boost::beast::error::timeout));
    }
    if (failed) co_return std::unexpected(failed);
    co_return endpoints;
}

asio::awaitable<std::optional<StageError>> connect_and_handshake(TlsConnection& connection, const HttpsUrl& url,
                                                                 std::chrono::milliseconds stall_timeout) {
    auto endpoints = co_await resolve_within(url, stall_timeout);
    if (!endpoints) co_return StageError{endpoints.error(), FetchStage::Resolve};
    if (auto failed = co_await connection.connect(*endpoints)) co_return StageError{failed, FetchStage::Connect};
    if (auto failed = co_await connection.handshake(url.host, url.host_is_address)) {
        co_return StageError{failed, FetchStage::Handshake};
    }
    co_return std::nullopt;
}

// Written out here rather than by Beast: the text is fixed, and Beast's writer would make one more
// slow translation unit.
std::string get_request_text(const HttpsUrl& url, RequestOptions options) {
    std::string text = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: nodeos-agent\r\nAccept-Encoding: identity\r\n", url.target,
        url.host_field);
    // Offsets count from 0: with 1000 bytes held, "bytes=1000-" asks for the first byte not yet
    // held and all after it.
    if (options.resume_from > 0) text += fmt::format("Range: bytes={}-\r\n", options.resume_from);
    if (options.close_after) text += "Connection: close\r\n";
    text += "\r\n";
    return text;
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<HttpsUrl, std::string> follow_redirect(const HttpsUrl& from, std::string_view location, int taken) {
    // `taken` must start at 0 and grow by one per hop, since the test is for equality: with a
    // bound of 5, values 0 to 4 pass and the sixth redirect is refused.
    if (taken == most_redirects) {
        return std::unexpected(
            fmt::format("more than {} redirects, the last from {}", most_redirects, shown_url(from.text)));
    }
    auto next_text = resolve_location(from.text, location);
    if (!next_text) {
        return std::unexpected(fmt::format("redirect from {} refused: {}", shown_url(from.text), next_text.error()));
    }
    // The resolved URL passes the same checks as the first one, so a redirect to plain http ends
    // here.
    auto next = parse_https_url(*next_text);
    if (!next) return std::unexpected(fmt::format("redirect to {} refused: {}", shown_url(*next_text), next.error()));
    return next;
}

}  // namespace download::detail
