// TLS over a connected stream, with OpenSSL working on memory buffers: bytes come off the socket
// in large reads (up to `largest_read` at a time, the buffer growing only while reads fill it),
// the session reads them where they landed, and everything they hold is decrypted in one go. A list answer of megabytes then takes a few
// dozen socket reads and as many completions, instead of one of each per 16 KB TLS record.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "credentials.hpp"

namespace cluster::detail {

class TlsChannel {
public:
    // Bytes of the last socket read that the session has not taken yet.
    struct Received {
        const char* data = nullptr;
        std::size_t size = 0;
    };

    static constexpr std::size_t first_read = 16 * 1024;
    static constexpr std::size_t largest_read = 256 * 1024;

    // A client session on `context`; checks the server's certificate against `verified_name`
    // (a host name or an address) when `check_name` is set, and names it to the server (SNI)
    // when it is a host name.
    TlsChannel(boost::beast::tcp_stream& transport, const TlsContextPtr& context, const std::string& verified_name,
               bool check_name);
    // The session reads from this very object.
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    boost::asio::awaitable<boost::system::error_code> handshake();
    // Writes all of `plaintext`.
    boost::asio::awaitable<boost::system::error_code> write(std::string_view plaintext);
    // Appends at least one byte of plaintext to `out`: what is already decrypted or received,
    // else what the next socket read brings. A clean close by the server gives
    // boost::asio::error::eof; a connection that ends without one, ssl::error::stream_truncated.
    boost::asio::awaitable<boost::system::error_code> read(boost::beast::flat_buffer& out);

    // Received bytes not yet read out (decrypted or not).
    bool holds_unread() const;
    // Gives the room grown for a large answer back; the next large one grows it again.
    void release_read_buffer();

private:
    // Sends what TLS has queued for the server.
    boost::asio::awaitable<boost::system::error_code> flush();
    // Takes the next bytes off the socket and hands them to TLS.
    boost::asio::awaitable<boost::system::error_code> receive();
    // Decrypts into `out` what the received bytes hold; the bytes decrypted.
    std::size_t decrypt(boost::beast::flat_buffer& out, boost::system::error_code& failed);

    boost::beast::tcp_stream& transport_;
    std::unique_ptr<SSL, decltype(&SSL_free)> session_;
    BIO* from_server_ = nullptr;  // owned by the session; reads `received_`
    BIO* to_server_ = nullptr;    // owned by the session
    Received received_;
    std::vector<char> incoming_;
    bool last_read_full_ = false;
    std::string outgoing_;
};

}  // namespace cluster::detail
