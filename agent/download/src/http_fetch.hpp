// One request for the image over one fresh TLS connection, set up as https_exchange.hpp says: GET
// with a Range when bytes are already there, then the answer: a redirect is handed back, a 200 or
// 206 body is streamed into the sink. No step waits longer than the stall timeout for progress,
// and the connection keeps to the minimum speed. A file announced or sent past the size limit, or
// announced larger than the free space of the sink's folder, is refused before it fills the disk.
// Beast frames the answer; the download's policy (tries, redirects, checksum) is the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fetch_failure.hpp"
#include "https_url.hpp"
#include "image_sink.hpp"
#include "tls_connection.hpp"
#include "tls_setup.hpp"

namespace download::detail {

struct FetchSettings {
    TransferLimits limits;
    std::uint64_t max_size = 0;
    bool client_certificate_given = false;
    bool custom_trust = false;
};

struct FetchOutcome {
    enum class Kind {
        Complete,             // the sink holds the whole file
        Redirect,             // go to `location` (as the server wrote it, maybe relative)
        RangeNotSatisfiable,  // 416: the sink already holds `total` bytes or more
    };
    Kind kind;
    std::string location;
    std::optional<std::uint64_t> total;
};

boost::asio::awaitable<std::expected<FetchOutcome, FetchFailure>> fetch_once(HttpsUrl url, TlsContextPtr context,
                                                                             ImageSink& sink, FetchSettings settings);

}  // namespace download::detail
