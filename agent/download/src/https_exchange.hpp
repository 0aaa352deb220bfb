// The steps of one GET over one fresh TLS connection that the image and the signature file share:
// resolve within the stall timeout, connect, handshake (server verified by name or address, SNI
// for names only), the request's text, and the redirect rule between hops. Reading the answer is
// each caller's own: the image streams into its sink, the signature file stays in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "fetch_failure.hpp"
#include "https_url.hpp"
#include "tls_connection.hpp"

namespace download::detail {

// The resolver has no deadline of its own: a timer cancels it, and the wait then fails with
// Beast's timeout, as every other stalled step does.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::resolver::results_type, boost::system::error_code>>
resolve_within(const HttpsUrl& url, std::chrono::milliseconds timeout);

struct StageError {
    boost::system::error_code failed;
    FetchStage stage;  // Resolve, Connect or Handshake
};

boost::asio::awaitable<std::optional<StageError>> connect_and_handshake(TlsConnection& connection, const HttpsUrl& url,
                                                                        std::chrono::milliseconds stall_timeout);

struct RequestOptions {
    std::uint64_t resume_from = 0;  // bytes already held: a Range from there when not 0
    bool close_after = false;       // ask the server to close once the answer is sent
};

// The GET's text. It asks for the file's own bytes: digests and signatures are of those, so no
// compressed form may come instead.
std::string get_request_text(const HttpsUrl& url, RequestOptions options);

bool is_redirect(unsigned status);

// The same bound for the image and its signature file, which is fetched from where the image was.
inline constexpr int most_redirects = 5;

// The URL the next hop goes to, or why there is none. `taken` redirects were followed before this one.
std::expected<HttpsUrl, std::string> follow_redirect(const HttpsUrl& from, std::string_view location, int taken);

}  // namespace download::detail
