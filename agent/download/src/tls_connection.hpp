// A TLS client connection built for bulk transfer. OpenSSL reads the socket itself (non-blocking,
// read-ahead into a large buffer), so one receive brings in many records and each read decrypts
// all that is there, straight into the caller's buffer; Asio only says when the socket is ready.
// A single watchdog ends every wait once nothing has moved for the stall timeout, or once fewer
// bytes than the minimum speed asks for came in over the speed window, without a timer
// operation per read. Errors come as Asio error codes (OpenSSL's in the SSL category), as
// an Asio TLS stream would give them. One connection is used by one coroutine at a time, on one
// thread.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "speed_rule.hpp"

namespace download::detail {

struct TransferLimits {
    std::chrono::milliseconds stall_timeout;  // no progress at all for this long
    std::uint64_t min_speed_bytes_per_second = 0;  // 0: no speed rule
    std::chrono::milliseconds speed_window{60000};
};

// What ended a connection that was too slow: its received bytes over the span that was judged.
using SlowTransfer = SpeedRule::Verdict;

class TlsConnection {
public:
    TlsConnection(boost::asio::any_io_executor executor, SSL_CTX* context, TransferLimits limits);
    // The stall timeout alone, without a speed rule: for small files.
    TlsConnection(boost::asio::any_io_executor executor, SSL_CTX* context, std::chrono::milliseconds stall_timeout)
        : TlsConnection(std::move(executor), context, TransferLimits{stall_timeout}) {}
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    boost::asio::awaitable<boost::system::error_code> connect(boost::asio::ip::tcp::resolver::results_type endpoints);
    // Verifies the server as `host` (a DNS name, or an address checked against the certificate's
    // IP entries); SNI carries names only.
    boost::asio::awaitable<boost::system::error_code> handshake(std::string host, bool host_is_address);
    boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes);
    // At least one byte (for a non-empty `into`), as many as are already there, or an error: eof after
    // the server's close_notify, stream_truncated after a bare TCP close, timeout after a stall.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into);

    // Set when the speed rule, not a stall, ended the connection; waits then failed with timeout.
    std::optional<SlowTransfer> too_slow() const;

    // X509_V_OK, or why the server's certificate was not accepted.
    long verify_result() const { return SSL_get_verify_result(session_.get()); }

    struct Watch;

private:
    enum class Wait { Read, Write };
    // Waits as OpenSSL asks; an error, or none to say "try again".
    boost::asio::awaitable<boost::system::error_code> wait_for(Wait wait);
    // What a failed OpenSSL call means: a wait, or the error to report.
    std::optional<Wait> judge(int result, boost::system::error_code& failed) const;

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<SSL, decltype(&SSL_free)> session_;
    std::shared_ptr<Watch> watch_;
    std::optional<boost::system::error_code> deferred_failure_;  // met after bytes that were returned first
};

}  // namespace download::detail
