// Fetching an image's signature file (the image's URL + ".sig") into memory, under the image's
// own rules: https only, the NodeOS's CA and client certificate, at most five redirects, each hop
// with the same TLS material. The file is small; anything past the bound is refused rather than
// read. One call is one try: the caller retries a file that is not there yet or could not be
// fetched as it retries a download, since an image may be published before its signature.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "download/image_download.hpp"

namespace download {

struct SignatureFetchRequest {
    std::string url;
    TlsMaterial tls;
    std::size_t max_size = 64 * 1024;
    // No byte for this long ends the try.
    std::chrono::milliseconds stall_timeout{60000};
};

struct SignatureFetchFailure {
    enum class Kind {
        NotFound,     // 404 or 410: not published (yet); worth another try later
        CannotFetch,  // network, TLS or another HTTP answer; worth another try later
        TooLarge,     // the file is larger than max_size: another try fetches the same file
        Refused,      // the URL or the TLS material is unusable: nothing was fetched
    };
    Kind kind;
    std::string message;  // one line; URLs without their query, never key material
};

// The whole file on success. Runs on the executor it is started on, like download_image.
boost::asio::awaitable<std::expected<std::string, SignatureFetchFailure>> fetch_signature(
    SignatureFetchRequest request);

}  // namespace download
