// A TCP relay on 127.0.0.1 in the test process, between an agent and one of its servers (the API
// server, the artefact server), for faults scoped to one agent: the relay can cut every connection
// and refuse new ones for a while (a server out of reach), and hold the answers at a point of each
// connection until released (a transfer under way that the test pauses). It passes bytes on
// unchanged, so TLS runs end to end through it. Runs on a thread of its own; destroying it closes
// every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace agent_test {

class TcpRelay {
public:
    // Listens on a free port of 127.0.0.1 and passes each connection on to 127.0.0.1:`target_port`.
    explicit TcpRelay(std::uint16_t target_port);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::uint16_t port() const;

    // Resets every open connection now, and every new one until `length` has passed.
    void cut_for(std::chrono::milliseconds length);
    // From now on, each connection stops passing the server's bytes on once it has passed `bytes`
    // of them, until release().
    void hold_after(std::uint64_t bytes);
    void release();
    // The connections that wait at the hold now.
    std::size_t held() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace agent_test
