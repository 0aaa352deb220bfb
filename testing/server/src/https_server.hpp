// The HTTPS front of the test API server: accepts TLS connections on a small Asio thread pool,
// authenticates each request (bearer token or a client certificate signed by the server's CA),
// logs it, applies fault rules, and answers from the discovery documents, the admin endpoint or
// the resource API; watch requests are streamed as chunked JSON lines until their timeout, a
// fault, or a request to close all watches. A connection idle for longer than the idle timeout
// (90 s, as the real server) is closed with a TLS close_notify. SIGTERM and SIGINT stop it.
#pragma once

#include "certificates.hpp"
#include "faults.hpp"
#include "object_store.hpp"
#include "request_log.hpp"
#include "schema_rules.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace testcluster {

struct ServerConfig {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::size_t threads = 2;
    std::string token;
    ObjectRules rules;  // the definitions served and the version emulated
    std::chrono::milliseconds bookmark_interval{60000};
    TlsMaterial tls;
    // How long a connection may wait for its next request before the server closes it.
    std::chrono::milliseconds idle_timeout{90000};
};

struct ServerParts {
    ObjectStore& store;
    FaultRegistry& faults;
    RequestLog& requests;
};

class HttpsServer {
public:
    // Binds and listens; answers nothing until `run()`. Installs the SIGTERM/SIGINT handlers.
    static std::expected<std::unique_ptr<HttpsServer>, std::string> create(ServerConfig config, ServerParts parts);
    ~HttpsServer();

    unsigned short port() const;
    // Serves until SIGTERM or SIGINT; returns after the worker threads stopped.
    void run();

    struct Impl;

private:
    explicit HttpsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace testcluster
