/*
 * Turns a failed transfer or an unwelcome HTTP status into a failure with a kind, a one-line
 * message and a mark whether another try may help. Transport errors are tested from the most
 * specific cause to the most general, and the order decides the message. TLS failures never carry
 * the mark, network failures always do, and for HTTP the status decides.
 */
#include "fetch_failure.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

namespace download::detail {

namespace {

using Kind = DownloadFailure::Kind;

// Worded to follow "while" in the messages.
std::string_view stage_text(FetchStage stage) {
    switch (stage) {
        case FetchStage::Resolve: return "resolving its name";
        case FetchStage::Connect: return "connecting";
        case FetchStage::Handshake: return "doing the TLS handshake";
        case FetchStage::Request: return "sending the request";
        case FetchStage::Answer: return "waiting for the answer";
        case FetchStage::Body: return "receiving the file";
    }
    return "the transfer";
}

// OpenSSL reports an alert the server sent as reason 1000 + the alert's number.
constexpr int first_alert_reason = SSL_AD_REASON_OFFSET;
// An alert number is one byte, so the range is 1000 to 1255; bad_certificate, alert 42, arrives as
// 1042.
constexpr int last_alert_reason = SSL_AD_REASON_OFFSET + 255;

// Returns 0 for an error of another category, whose value would mean something else when unpacked
// as an OpenSSL code.
int ssl_reason(const boost::system::error_code& failed) {
    if (failed.category() != boost::asio::error::get_ssl_category()) return 0;
    return ERR_GET_REASON(static_cast<unsigned long>(failed.value()));
}

// The alerts by which a server turns down a certificate it was shown. They are blamed on ours only
// if one was given.
bool refuses_certificate(int reason) {
    switch (reason) {
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_TLSV1_ALERT_ACCESS_DENIED: return true;
        default: return false;
    }
}

FetchFailure alert_failure(int reason, const boost::system::error_code& failed, const FailureContext& context) {
    // Under TLS 1.3 the server judges our certificate after the handshake, so this arrives with
    // the first read, not at the handshake.
    if (reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED) {
        return {Kind::Tls,
                fmt::format("{} asked for a client certificate and none was given (set clientcert and clientkey)",
                            context.server)};
    }
    // Without a client certificate the same alerts fall through to the general message below,
    // which names the stage instead.
    if (context.client_certificate_given && refuses_certificate(reason)) {
        return {Kind::Tls, fmt::format("{} refused our client certificate: {}", context.server, failed.message())};
    }
    return {Kind::Tls, fmt::format("{} ended the TLS session while {}: {}", context.server, stage_text(context.stage),
                                   failed.message())};
}

// The ways a connection ends early. stream_truncated means that the peer closed without the TLS
// close message; it has a category of its own, so ssl_reason gives 0 for it and it gets this far.
bool is_cut(const boost::system::error_code& failed) {
    namespace error = boost::asio::error;
    return failed == boost::asio::ssl::error::stream_truncated || failed == error::eof ||
           failed == error::connection_reset || failed == error::broken_pipe || failed == error::connection_aborted;
}

}  // namespace

FetchFailure transport_failure(const boost::system::error_code& failed, const FailureContext& context) {
    // A stall and a crawl both arrive as Beast's timeout; only too_slow tells them apart, so it
    // must be tested first. This is the one failure here that sets the last flag as well.
    if (failed == boost::beast::error::timeout && context.too_slow) {
        const auto& slow = *context.too_slow;
        return {Kind::Network,
                fmt::format("{} sent {} bytes in {} ms while {}, less than the minimum of {} bytes/s", context.server,
                            slow.bytes, slow.span.count(), stage_text(context.stage),
                            context.min_speed_bytes_per_second),
                true, true};
    }
    if (failed == boost::beast::error::timeout) {
        return {Kind::Network,
                fmt::format("{} sent nothing for {} ms while {}", context.server, context.stall_timeout.count(),
                            stage_text(context.stage)),
                true};
    }
    const int reason = ssl_reason(failed);
    // When no verification error was recorded, the failure goes on to the general TLS message, as
    // the text for X509_V_OK would explain nothing.
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && context.verify_result != X509_V_OK) {
        return {Kind::Tls, fmt::format("the certificate of {} is not trusted ({}): {}", context.server,
                                       context.custom_trust ? "checked against cacert"
                                                            : "checked against the system's trust store",
                                       X509_verify_cert_error_string(context.verify_result))};
    }
    if (reason >= first_alert_reason && reason <= last_alert_reason) return alert_failure(reason, failed, context);
    if (reason != 0) {
        return {Kind::Tls, fmt::format("TLS with {} failed while {}: {}", context.server, stage_text(context.stage),
                                       failed.message())};
    }
    // The two early stages come before the test for a cut, so a reset while connecting reads
    // "cannot connect" rather than "closed the connection".
    if (context.stage == FetchStage::Resolve) {
        return {Kind::Network, fmt::format("cannot resolve {}: {}", context.server, failed.message()), true};
    }
    if (context.stage == FetchStage::Connect) {
        return {Kind::Network, fmt::format("cannot connect to {}: {}", context.server, failed.message()), true};
    }
    if (is_cut(failed)) {
        return {Kind::Network,
                fmt::format("{} closed the connection while {}", context.server, stage_text(context.stage)), true};
    }
    return {Kind::Network,
            fmt::format("connection to {} failed while {}: {}", context.server, stage_text(context.stage),
                        failed.message()),
            true};
}

// 503, 408 and 429 are marked as worth another try; 404 and 403 are not, nor is a redirect status
// that ends up here.
FetchFailure status_failure(unsigned status, std::string_view reason, std::string_view shown_url) {
    // Overload and server faults pass; a missing or forbidden file stays so.
    const bool passing = status >= 500 || status == 408 || status == 429;
    // The reason phrase is the server's text: kept short so the message stays one line.
    return {Kind::Http, fmt::format("{} answered {} {}", shown_url, status, reason.substr(0, 64)), passing};
}

}  // namespace download::detail
