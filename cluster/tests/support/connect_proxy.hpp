// A minimal HTTP CONNECT proxy for client tests: records each CONNECT request head, opens the
// tunnel to the named host and port, and copies bytes both ways. Runs on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cluster::testing {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    std::vector<std::string> requests() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace cluster::testing
