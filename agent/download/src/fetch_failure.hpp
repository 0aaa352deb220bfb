// What went wrong in one request for the image, in the terms of DownloadFailure, and whether
// another try may go better: a cut, a stall or a crawl may, a certificate that does not verify or an
// answer of 404 will not. Transport and TLS errors become one-line messages that name the server
// and, for TLS, the reason OpenSSL gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "download/image_download.hpp"
#include "speed_rule.hpp"

namespace download::detail {

struct FetchFailure {
    DownloadFailure::Kind kind;
    std::string message;
    bool worth_retrying = false;
    // Ended by the speed rule: such a try counts as failed even when it brought some bytes, or a
    // server that drips would be tried for ever.
    bool too_slow = false;
};

enum class FetchStage { Resolve, Connect, Handshake, Request, Answer, Body };

struct FailureContext {
    std::string_view server;  // host:port
    FetchStage stage;
    std::chrono::milliseconds stall_timeout;
    bool client_certificate_given;
    bool custom_trust;   // cacert was given (else the system's trust store)
    long verify_result;  // SSL_get_verify_result after the handshake
    std::optional<SpeedRule::Verdict> too_slow = std::nullopt;  // the speed rule ended the connection
    std::uint64_t min_speed_bytes_per_second = 0;
};

FetchFailure transport_failure(const boost::system::error_code& failed, const FailureContext& context);

// An HTTP status that is neither the file nor a redirect.
FetchFailure status_failure(unsigned status, std::string_view reason, std::string_view shown_url);

}  // namespace download::detail
