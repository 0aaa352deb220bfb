// How many client connections the test server holds open now, the most it held at once, and how
// many it accepted in all: tests and benchmarks check a client's connection bound from here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace testcluster {

class ConnectionStats {
public:
    void opened() {
        ++accepted_;
        std::size_t now_open = ++open_;
        std::size_t peak = peak_.load();
        while (now_open > peak && !peak_.compare_exchange_weak(peak, now_open)) {
        }
    }
    void closed() { --open_; }

    std::size_t open() const { return open_.load(); }
    std::size_t peak() const { return peak_.load(); }
    std::uint64_t accepted() const { return accepted_.load(); }

    // Marks one connection as open for as long as it lives.
    class Held {
    public:
        explicit Held(ConnectionStats& stats) : stats_(stats) { stats_.opened(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { stats_.closed(); }

    private:
        ConnectionStats& stats_;
    };

private:
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> peak_{0};
    std::atomic<std::uint64_t> accepted_{0};
};

}  // namespace testcluster
