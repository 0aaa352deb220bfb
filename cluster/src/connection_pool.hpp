// The client's shared pool of idle keep-alive connections. Guarded by one mutex that is held only
// to move a connection in or out, never across I/O. Connections made with an older TLS context
// (an exec plugin handed out a new client certificate), idle too long, or closed by the server
// while idle are dropped instead of handed out.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "connection.hpp"
#include "credentials.hpp"

namespace cluster::detail {

class ConnectionPool {
public:
    static constexpr std::size_t max_idle = 64;
    static constexpr std::chrono::seconds max_idle_time{90};

    // An idle connection that is still alive and uses this TLS context, or null.
    std::unique_ptr<Connection> take(const TlsContextPtr& tls);
    // Keeps a connection whose last answer was read to the end and that the server keeps open.
    void give_back(std::unique_ptr<Connection> connection);

    std::size_t idle_count();

private:
    std::mutex idle_connections_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace cluster::detail
