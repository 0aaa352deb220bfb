// What went wrong in one request for the image, in the terms of DownloadFailure, and whether
// another try may go better: a cut or a timeout may, a certificate that does not verify or an
// answer of 404 will not. Transport and TLS errors become one-line messages that name the server
// and, for TLS, the reason OpenSSL gives.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "download/image_download.hpp"

namespace download::detail {

struct FetchFailure {
    DownloadFailure::Kind kind;
    std::string message;
    bool worth_retrying = false;
};

enum class FetchStage { Resolve, Connect, Handshake, Request, Answer, Body };

struct FailureContext {
    std::string_view server;  // host:port
    FetchStage stage;
    std::chrono::milliseconds stall_timeout;
    bool client_certificate_given;
    bool custom_trust;   // cacert was given (else the system's trust store)
    long verify_result;  // SSL_get_verify_result after the handshake
};

FetchFailure transport_failure(const boost::system::error_code& failed, const FailureContext& context);

// An HTTP status that is neither the file nor a redirect.
FetchFailure status_failure(unsigned status, std::string_view reason, std::string_view shown_url);

}  // namespace download::detail
