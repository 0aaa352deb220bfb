// A tiny HTTPS server for client tests: real TLS on 127.0.0.1, every request recorded byte for
// byte, every answer written from canned bytes (so tests control cut chunks, bad UTF-8, CRLF lines
// and the like). Runs on its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_pki.hpp"

namespace cluster::testing {

struct CannedAnswer {
    std::string bytes;
    bool close_after = false;  // close the TCP connection (no TLS close_notify) after writing
};

// "HTTP/1.1 <status line>" with Content-Length and the body.
CannedAnswer whole_answer(std::string status_line, std::string body, std::string content_type = "application/json");
// The size line that opens a chunk of `size` bytes: hex digits and CRLF.
std::string chunk_header(std::size_t size);
// A chunked answer: one chunk per piece, then the final chunk.
CannedAnswer chunked_answer(const std::vector<std::string>& pieces);

class RawTlsServer {
public:
    struct Options {
        bool require_client_certificate = false;
        // Closes a connection that has waited this long for its next request, as API servers
        // close idle keep-alive connections.
        std::optional<std::chrono::milliseconds> close_idle_after;
    };

    explicit RawTlsServer(Options options);
    RawTlsServer() : RawTlsServer(Options{}) {}
    ~RawTlsServer();
    RawTlsServer(const RawTlsServer&) = delete;
    RawTlsServer& operator=(const RawTlsServer&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // https://127.0.0.1:<port>

    // Each request takes the next queued answer; with none left the connection is closed.
    void answer(CannedAnswer canned);
    std::vector<std::string> requests() const;
    // For each request, how long its connection had been idle since its previous answer; none
    // for the first request of a connection.
    std::vector<std::optional<std::chrono::milliseconds>> idle_before_requests() const;
    std::size_t connections_accepted() const;
    // Closes every open connection, as a server does with idle keep-alive connections.
    void close_connections();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace cluster::testing
