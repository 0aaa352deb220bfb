#include "download/image_download.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "download/checksum.hpp"
#include "http_fetch.hpp"
#include "https_exchange.hpp"
#include "https_url.hpp"
#include "image_sink.hpp"
#include "tls_setup.hpp"

namespace download {

namespace {

namespace asio = boost::asio;
using namespace detail;
using Kind = DownloadFailure::Kind;

std::filesystem::path part_path(const std::filesystem::path& destination) {
    auto path = destination;
    path += ".part";
    return path;
}

std::unexpected<DownloadFailure> failed(Kind kind, std::string message) {
    return std::unexpected(DownloadFailure{kind, std::move(message)});
}

std::unexpected<FetchFailure> fetch_failed(std::string message) {
    return std::unexpected(FetchFailure{Kind::Http, std::move(message), false});
}

// One try: the request and the redirects it leads to. Every hop uses the NodeOS's TLS material:
// the servers trusted stay those of its cacert, so a redirect cannot lead to a server that cacert
// does not vouch for, and our client certificate is shown only to servers it vouches for (the key
// itself never travels). Dropping the material after a redirect would instead trust the system's
// store, or nobody, for the hops that carry the image.
asio::awaitable<std::expected<FetchOutcome, FetchFailure>> one_try(HttpsUrl url, TlsContextPtr context, ImageSink& sink,
                                                                   FetchSettings settings) {
    for (int redirects = 0;; ++redirects) {
        auto outcome = co_await fetch_once(url, context, sink, settings);
        if (!outcome || outcome->kind != FetchOutcome::Kind::Redirect) co_return outcome;
        auto next = follow_redirect(url, outcome->location, redirects);
        if (!next) co_return fetch_failed(std::move(next.error()));
        url = std::move(*next);
    }
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::expected<void, DownloadFailure> remove_old_image(const std::filesystem::path& destination) {
    std::error_code failure;
    std::filesystem::remove(destination, failure);
    if (failure) return failed(Kind::Io, fmt::format("cannot remove {}: {}", destination.string(), failure.message()));
    return {};
}

// The file is whole: it is handed on only when its digest is the expected one. On a mismatch the
// caller decides whether the bytes go or are fetched again.
asio::awaitable<std::expected<void, DownloadFailure>> verify_and_keep(ImageSink& sink, const DownloadRequest& request) {
    auto digest = co_await sink.digest();
    if (!digest) co_return failed(Kind::Io, std::move(digest.error()));
    if (*digest != request.expected) {
        co_return failed(Kind::Checksum,
                         fmt::format("the downloaded file has SHA-256 {}, not the expected {}; it was deleted",
                                     hex_text(*digest), hex_text(request.expected)));
    }
    if (auto kept = co_await sink.commit_as(request.destination); !kept) {
        // The rename may have happened before the folder failed to sync.
        std::error_code ignored;
        std::filesystem::remove(request.destination, ignored);
        co_return failed(Kind::Io, std::move(kept.error()));
    }
    co_return std::expected<void, DownloadFailure>{};
}

struct Prepared {
    HttpsUrl url;
    TlsContextPtr context;
};

std::expected<Prepared, DownloadFailure> prepare(const DownloadRequest& request) {
    auto url = parse_https_url(request.url);
    if (!url) return failed(Kind::Refused, fmt::format("downloadurl {}: {}", shown_url(request.url), url.error()));
    auto context = make_tls_context(request.tls);
    if (!context) return failed(Kind::Refused, context.error());
    if (!request.destination.has_filename()) return failed(Kind::Refused, "no file name to download the image to");
    return Prepared{std::move(*url), std::move(*context)};
}

FetchSettings fetch_settings(const DownloadRequest& request) {
    const TransferLimits limits{request.stall_timeout, request.min_speed_bytes_per_second, request.speed_window};
    return {limits, request.max_size, !request.tls.client_cert_pem.empty(), !request.tls.ca_pem.empty()};
}

// Tries until the file is whole and verified, or a failure ends the download. The `.part` stays
// for the caller to remove or to commit.
asio::awaitable<std::expected<void, DownloadFailure>> download_into(ImageSink& sink, const DownloadRequest& request,
                                                                    const Prepared& prepared) {
    const FetchSettings settings = fetch_settings(request);
    const int attempts = std::max(1, request.attempts);
    int failed_tries = 0;
    // A try that brings the file further than any before it does not count against the tries,
    // so a link that is often cut still finishes a large file; one that gets nowhere, or crawls,
    // ends.
    std::uint64_t furthest = sink.size();
    bool resumed = false;
    bool started_over_after_mismatch = false;
    for (;;) {
        resumed = resumed || sink.size() > 0;
        auto outcome = co_await one_try(prepared.url, prepared.context, sink, settings);
        if (outcome && outcome->kind == FetchOutcome::Kind::RangeNotSatisfiable && outcome->total != sink.size()) {
            // The kept bytes are not a beginning of the file the server has now.
            if (auto emptied = co_await sink.start_over(); !emptied) co_return failed(Kind::Io, emptied.error());
            continue;
        }
        if (outcome) {
            auto kept = co_await verify_and_keep(sink, request);
            // Bytes kept from an earlier try may come from another version of the file; one try
            // from the first byte tells a changed file from a wrong one.
            const bool try_afresh = !kept && kept.error().kind == Kind::Checksum && resumed &&
                                    !started_over_after_mismatch && failed_tries + 1 < attempts;
            if (!try_afresh) co_return kept;
            if (auto emptied = co_await sink.start_over(); !emptied) co_return failed(Kind::Io, emptied.error());
            started_over_after_mismatch = true;
            resumed = false;
            ++failed_tries;
            continue;
        }
        if (auto written = co_await sink.flush(); !written) co_return failed(Kind::Io, written.error());
        auto& failure = outcome.error();
        if (!failure.worth_retrying) co_return failed(failure.kind, std::move(failure.message));
        if (sink.size() <= furthest || failure.too_slow) ++failed_tries;
        furthest = std::max(furthest, sink.size());
        if (failed_tries >= attempts) {
            co_return failed(failure.kind, fmt::format("{} (gave up after {} failed tries)",
                                                       failure.message, failed_tries));
        }
        co_await pause(request.retry_delay);
    }
}

}  // namespace

std::optional<DownloadFailure> check_request(const DownloadRequest& request) {
    auto prepared = prepare(request);
    if (!prepared) return std::move(prepared.error());
    return std::nullopt;
}

asio::awaitable<std::expected<void, DownloadFailure>> download_image(DownloadRequest request) {
    auto prepared = prepare(request);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (auto removed = remove_old_image(request.destination); !removed) co_return removed;
    auto sink = ImageSink::open(part_path(request.destination), request.progress, co_await asio::this_coro::executor);
    if (!sink) co_return failed(Kind::Io, sink.error());
    auto outcome = co_await download_into(*sink, request, *prepared);
    // A download that failed for good leaves nothing: the next attempt may be for another file,
    // and a size bound or a wrong digest says these bytes are worthless anyway.
    if (!outcome) co_await sink->discard();
    co_return outcome;
}

}  // namespace download
