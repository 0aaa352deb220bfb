/*
 * Keeps idle connections for reuse. Handing back appends at the end and taking pops from the end,
 * so the most recently used connection goes out first and the front holds the one idle longest.
 * Rejected candidates are discarded until one passes or the list is empty; null then tells the
 * caller to open its own.
 */
#include "connection_pool.hpp"

namespace cluster::detail {

std::unique_ptr<Connection> ConnectionPool::take(const TlsContextPtr& tls) {
    auto now = std::chrono::steady_clock::now();
    while (true) {
        std::unique_ptr<Connection> candidate;
        {
            std::lock_guard lock(idle_connections_);
            if (idle_.empty()) return nullptr;
            candidate = std::move(idle_.back());
            idle_.pop_back();
        }
        // The liveness probe is a system call: made outside the lock. A rejected candidate closes here.
        if (candidate->tls_context() == tls && now - candidate->idle_since < max_idle_time &&
            candidate->idle_and_alive()) {
            return candidate;
        }
    }
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) {
    if (!connection || !connection->reusable()) return;
    connection->idle_since = std::chrono::steady_clock::now();
    // Declared before the lock, so it is destroyed after the unlock and the evicted connection
    // closes outside the mutex.
    std::unique_ptr<Connection> dropped;
    std::lock_guard lock(idle_connections_);
    if (idle_.size() >= max_idle) {
        dropped = std::move(idle_.front());
        idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(connection));
}

std::size_t ConnectionPool::idle_count() {
    std::lock_guard lock(idle_connections_);
    return idle_.size();
}

}  // namespace cluster::detail
