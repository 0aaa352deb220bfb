// Fetching a node image over HTTPS, as a NodeOS describes it: the server checked against the
// NodeOS's CA (or the system's trust store), a client certificate presented when one is given,
// the file streamed to disk while its SHA-256 is computed, a cut transfer resumed with a Range
// request, at most five redirects and only to https. The client key never leaves memory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace download {

using Sha256Digest = std::array<unsigned char, 32>;

// The TLS material of a NodeOS, PEM text as the object carries it; empty means "not given".
struct TlsMaterial {
    std::string ca_pem;
    std::string client_cert_pem;
    std::string client_key_pem;  // loaded into OpenSSL from memory, never written, never shown
};

struct DownloadRequest {
    std::string url;
    TlsMaterial tls;
    Sha256Digest expected{};
    // The verified image ends up here (mode 0600); the transfer in progress is kept beside it
    // as `destination` + ".part", which a later call resumes from.
    std::filesystem::path destination;
    // Tries per download: a cut or failed transfer is resumed (Range) until this many have failed.
    // A try that brings the file further than any before it does not count, so a link that is
    // often cut still finishes a large image. Answers that another try cannot change (a
    // certificate that does not verify, 404) end the download at once.
    int attempts = 3;
    std::chrono::milliseconds retry_delay{2000};
    // No byte for this long ends the current try.
    std::chrono::milliseconds stall_timeout{60000};
    // Called as bytes arrive (done so far, total when the server said it), at most a few times a
    // second; the caller decides how often to show it.
    std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)> progress;
};

struct DownloadFailure {
    enum class Kind {
        Refused,   // the request itself is unusable (URL, TLS material): no connection was made
        Tls,       // the server could not be verified, or it refused our certificate
        Http,      // an answer that is not the file (4xx/5xx, too many redirects, redirect to http)
        Network,   // connection failures and cut transfers, after every try
        Checksum,  // the file arrived whole but its SHA-256 is not the expected one (file removed)
        Io,        // the state folder could not be written
    };
    Kind kind;
    std::string message;  // one line, fit for status.phase and the log; never holds key material
};

// Checks what can be checked before connecting: an https URL with a host, PEM text that parses
// (CA, certificate, key), a client certificate only together with its key and the key matching it.
std::optional<DownloadFailure> check_request(const DownloadRequest& request);

// Downloads and verifies. On success `destination` holds a file whose SHA-256 is `expected`;
// on any failure no file is at `destination` (a `.part` may stay for resuming). A file already at
// `destination` is removed first. Runs on the executor it is started on, which must not run it on
// two threads at once (a single-threaded I/O context, or a strand).
boost::asio::awaitable<std::expected<void, DownloadFailure>> download_image(DownloadRequest request);

}  // namespace download
