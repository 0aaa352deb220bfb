/*
 * Fetches one small file over HTTPS into a string, following redirects and sorting each failure
 * into a kind the caller can act on. The entry point checks the URL and builds the TLS context
 * once, then makes a fresh single-use GET for each hop, which yields either the body or the next
 * location. Within a hop the order is fixed: connect, send, read the header, judge it, and only
 * then read the body. Both reads share one parser and one staging buffer, so body bytes that
 * arrive along with the header are kept for the second read.
 */
#include "download/signature_fetch.hpp"

#include <cstring>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "fetch_failure.hpp"
#include "https_exchange.hpp"
#include "https_url.hpp"
#include "tls_connection.hpp"
#include "tls_setup.hpp"

namespace download {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace detail;
using boost::system::error_code;
using Kind = SignatureFetchFailure::Kind;

// Also the longest run of bytes the parser may leave unconsumed: read_until() gives up once this
// much is waiting.
constexpr std::size_t staging_size = 16 * 1024;

std::unexpected<SignatureFetchFailure> failed(Kind kind, std::string message) {
    return std::unexpected(SignatureFetchFailure{kind, std::move(message)});
}

// One answer: the file, or where a redirect points.
struct Hop {
    // Tells which of the two strings counts; the other one stays empty.
    bool redirect = false;
    std::string location;
    std::string body;
};

using HopResult = std::expected<Hop, SignatureFetchFailure>;

struct Settings {
    std::chrono::milliseconds stall_timeout;
    bool client_certificate_given;
    bool custom_trust;  // cacert was given (else the system's trust store)
};

// One GET over one fresh TLS connection, the answer held in memory up to the bound.
class SmallGet {
public:
    // Nothing here keeps a reference to the request. The connection arms its watchdog while it is
    // constructed, so the stall time counts from here and run() should follow at once.
    SmallGet(HttpsUrl url, const TlsContextPtr& context, const SignatureFetchRequest& request,
             asio::any_io_executor executor)
        : url_(std::move(url)),
          max_size_(request.max_size),
          settings_{request.stall_timeout, !request.tls.client_cert_pem.empty(), !request.tls.ca_pem.empty()},
          connection_(std::move(executor), context->native_handle(), request.stall_timeout),
          staging_(std::make_unique_for_overwrite<char[]>(staging_size)) {
        // The bound is checked here, after the status: a large error page is not a large file.
        parser_.body_limit(boost::none);
    }

    // Call once: the connection and the parser both serve a single answer.
    asio::awaitable<HopResult> run() {
        if (auto wrong = co_await connect()) co_return std::unexpected(std::move(*wrong));
        if (auto wrong = co_await send_request()) co_return std::unexpected(std::move(*wrong));
        if (auto wrong = co_await read_until([&] { return parser_.is_header_done(); }, FetchStage::Answer)) {
            co_return std::unexpected(std::move(*wrong));
        }
        co_return co_await take_answer();
    }

private:
    std::string shown() const { return shown_url(url_.text); }

    SignatureFetchFailure transport(const error_code& transport_failed, FetchStage stage) const {
        const FetchFailure failure = transport_failure(
            transport_failed, {url_.host_field, stage, settings_.stall_timeout, settings_.client_certificate_given,
                               settings_.custom_trust, connection_.verify_result()});
        return {Kind::CannotFetch, failure.message};
    }

    asio::awaitable<std::optional<SignatureFetchFailure>> connect() {
        auto wrong = co_await connect_and_handshake(connection_, url_, settings_.stall_timeout);
        if (wrong) co_return transport(wrong->failed, wrong->stage);
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<SignatureFetchFailure>> send_request() {
        // The text must live in this coroutine's frame until the write ends, as write() takes only
        // a view of it.
        const auto text = get_request_text(url_, {.close_after = true});
        if (auto wrong = co_await connection_.write(text)) co_return transport(wrong, FetchStage::Request);
        co_return std::nullopt;
    }

    // Feeds the parser until `done`; a body past the bound ends it early.
    template <class Done>
    asio::awaitable<std::optional<SignatureFetchFailure>> read_until(Done done, FetchStage stage) {
        // Tested before any read: an answer already complete, such as one with an empty body, must
        // not wait for bytes that never come.
        while (!done()) {
            if (end_ > begin_) {
                error_code parse_failed;
                const std::size_t used =
                    parser_.put(asio::buffer(staging_.get() + begin_, end_ - begin_), parse_failed);
                begin_ += used;
                // need_more is no failure: the unused bytes stay in staging_ until more arrive
                // behind them.
                if (parse_failed && parse_failed != http::error::need_more) co_return malformed(parse_failed);
                // Catches bodies that announce no length. It runs after each put, so the body can
                // overshoot the bound by at most one staging buffer.
                if (parser_.is_header_done() && parser_.get().body().size() > max_size_) co_return too_large();
                if (!parse_failed && used > 0) continue;
            }
            // Makes room behind the unparsed tail: with begin_ at 16000 and end_ at 16384, 384
            // bytes move to the front and 16000 become free. The two ranges may overlap, hence
            // memmove.
            std::memmove(staging_.get(), staging_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            // Without this the loop would spin forever, since read_some() answers an empty span at
            // once with no error and no bytes.
            if (end_ == staging_size) co_return malformed(http::error::header_limit);
            auto [read_failed, got] = co_await connection_.read_some({staging_.get() + end_, staging_size - end_});
            end_ += got;
            if (!read_failed) continue;
            // Only a proper TLS close may end a body. A bare TCP close comes as stream_truncated
            // and is reported below, so a cut body without a length does not pass as whole.
            if (read_failed == asio::error::eof && parser_.is_header_done()) {
                // A body that runs until the connection closes ends with the server's TLS close.
                error_code unfinished;
                // If a Content-Length or chunks are still owed, this sets an error and the eof
                // itself is reported as the failure.
                parser_.put_eof(unfinished);
                if (!unfinished && parser_.is_done()) break;
            }
            co_return transport(read_failed, stage);
        }
        co_return std::nullopt;
    }

    SignatureFetchFailure malformed(const error_code& parse_failed) const {
        return {Kind::CannotFetch,
                fmt::format("{} sent an answer that is not valid HTTP: {}", shown(), parse_failed.message())};
    }

    SignatureFetchFailure too_large() const {
        return {Kind::TooLarge, fmt::format("{} is larger than {} KiB", shown(), max_size_ / 1024)};
    }

    // Only a 200 has its body read; for redirects and errors the rest is dropped with the
    // connection.
    asio::awaitable<HopResult> take_answer() {
        const auto& answer = parser_.get();
        const unsigned status = answer.result_int();
        if (is_redirect(status)) {
            // A missing field reads as an empty string, so absent and empty are refused alike.
            const auto location = answer[http::field::location];
            if (location.empty()) {
                co_return failed(Kind::CannotFetch, fmt::format("{} answered {} without a Location", shown(), status));
            }
            co_return Hop{true, std::string(location), {}};
        }
        if (status != 200) {
            const FetchFailure failure = status_failure(status, answer.reason(), shown());
            co_return failed(status == 404 || status == 410 ? Kind::NotFound : Kind::CannotFetch, failure.message);
        }
        // Refuses before reading the body: with a bound of 65536, a length of 65536 passes and
        // 65537 does not. Chunked answers have no length here and are counted in read_until().
        if (const auto length = parser_.content_length(); length && *length > max_size_) {
            co_return std::unexpected(too_large());
        }
        if (auto wrong = co_await read_until([&] { return parser_.is_done(); }, FetchStage::Body)) {
            co_return std::unexpected(std::move(*wrong));
        }
        co_return Hop{false, {}, parser_.release().body()};
    }

    HttpsUrl url_;
    std::size_t max_size_;
    Settings settings_;
    TlsConnection connection_;
    http::response_parser<http::string_body> parser_;
    std::unique_ptr<char[]> staging_;
    std::size_t begin_ = 0;  // the unparsed bytes of `staging_` are [begin_, end_)
    std::size_t end_ = 0;
};

}  // namespace

// The request is taken by value because the coroutine uses it across suspensions. Refused means
// that no connection was tried.
asio::awaitable<std::expected<std::string, SignatureFetchFailure>> fetch_signature(SignatureFetchRequest request) {
    auto url = parse_https_url(request.url);
    if (!url) co_return failed(Kind::Refused, fmt::format("signature URL {}: {}", shown_url(request.url), url.error()));
    auto context = make_tls_context(request.tls);
    if (!context) co_return failed(Kind::Refused, context.error());
    const auto executor = co_await asio::this_coro::executor;
    // Every hop keeps the NodeOS's TLS material, as the image's hops do.
    for (int redirects = 0;; ++redirects) {
        // The URL is copied, as the current one is still needed to resolve a redirect.
        SmallGet get(*url, *context, request, executor);
        auto hop = co_await get.run();
        if (!hop) co_return std::unexpected(std::move(hop.error()));
        // A 200 with an empty body is a success and gives an empty string.
        if (!hop->redirect) co_return std::move(hop->body);
        // The loop has no bound of its own; the count of redirects already followed, 0 at the
        // first, goes to follow_redirect(), whose error ends the fetch.
        auto next = follow_redirect(*url, hop->location, redirects);
        if (!next) co_return failed(Kind::CannotFetch, std::move(next.error()));
        *url = std::move(*next);
    }
}

}  // namespace download
