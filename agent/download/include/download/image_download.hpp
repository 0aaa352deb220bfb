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

#include "download/shown_url.hpp"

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
    // as `destination` + ".part", which a later call resumes from when this one was stopped
    // (a process killed mid-transfer). A download that fails for good removes it.
    std::filesystem::path destination;
    // Tries per download: a cut or failed transfer is resumed (Range) until this many have failed.
    // A try that brings the file further than any before it does not count, so a link that is
    // often cut still finishes a large image. Answers that another try cannot change (a
    // certificate that does not verify, 404) end the download at once.
    int attempts = 3;
    std::chrono::milliseconds retry_delay{2000};
    // No byte for this long ends the current try.
    std::chrono::milliseconds stall_timeout{60000};
    // Fewer bytes than this per second, averaged over `speed_window`, also end the current try,
    // and such a try counts as failed even if it brought some bytes: a server that drips a byte
    // now and then never trips `stall_timeout`. 0 turns the rule off.
    std::uint64_t min_speed_bytes_per_second = 1024;
    std::chrono::milliseconds speed_window{60000};
    // A file announced or sent past this size ends the download at once: a runaway body must not
    // fill the state folder's disk, and another try would bring the same.
    std::uint64_t max_size = std::uint64_t{16} << 30;
    // Called as bytes arrive (done so far, total when the server said it), at most a few times a
    // second; the caller decides how often to show it.
    std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)> progress;
};

struct DownloadFailure {
    enum class Kind {
        Refused,   // the request itself is unusable (URL, TLS material): no connection was made
        Tls,       // the server could not be verified, or it refused our certificate
        Http,      // an answer that is not the file (4xx/5xx, too many redirects, redirect to http)
        Network,   // connection failures, cut, stalled or crawling transfers, after every try
        Checksum,  // the file arrived whole but its SHA-256 is not the expected one (file removed)
        TooLarge,  // the server announced or sent more than `max_size` bytes (file removed)
        Io,        // the state folder could not be written, or has too little free space for the file
    };
    Kind kind;
    // One line, fit for status.phase and the log: never holds key material, and shows URLs
    // through shown_url only.
    std::string message;
};

// Checks what can be checked before connecting: an https URL with a host, PEM text that parses
// (CA, certificate, key), a client certificate only together with its key and the key matching it.
std::optional<DownloadFailure> check_request(const DownloadRequest& request);

// Downloads and verifies. On success `destination` holds a file whose SHA-256 is `expected`,
// computed as the bytes streamed in: it needs no second pass. Between tries the `.part` is kept
// for a Range resume; when the download fails for good, neither `destination` nor the `.part`
// is left. A `.part` left by an earlier process is hashed once, before the transfer goes on. A
// file already at `destination` is removed first. Writing and hashing run on a thread of the
// download's own, so neither the disk nor the digest holds up the executor it is started on,
// which must not run it on two threads at once (a single-threaded I/O context, or a strand).
boost::asio::awaitable<std::expected<void, DownloadFailure>> download_image(DownloadRequest request);

}  // namespace download
