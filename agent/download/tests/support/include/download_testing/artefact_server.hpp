// A real HTTPS server of files for the download's tests, the agent's end-to-end tests and the
// demo: TLS on a port of its own (127.0.0.1:0 by default), Range requests honoured, optionally a
// client certificate required and checked against a CA. Tests shape its answers (redirects, bare
// statuses, bodies without end or with a false length, a cut, a stall or a drip) and read back
// what it was asked. Runs on a thread of its own;
// destroying it stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_testing/artefact_routes.hpp"

namespace download::testing {

struct ArtefactServerOptions {
    std::string certificate_pem;  // the server's certificate, then any chain
    std::string key_pem;
    std::string client_ca_pem;  // when set, a client certificate signed by it is required
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
};

class ArtefactServer {
public:
    static std::expected<std::unique_ptr<ArtefactServer>, std::string> start(ArtefactServerOptions options);
    ~ArtefactServer();
    ArtefactServer(const ArtefactServer&) = delete;
    ArtefactServer& operator=(const ArtefactServer&) = delete;

    std::uint16_t port() const;
    // "https://<address>:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // Paths are request paths ("/images/os.img"); the query is not part of them.
    void serve_bytes(std::string path, std::string bytes, BodyFraming framing = BodyFraming::Length) {
        routes().serve_bytes(std::move(path), std::move(bytes), framing);
    }
    void serve_file(std::string path, std::filesystem::path file) {
        routes().serve_file(std::move(path), std::move(file));
    }
    // Any path without a route of its own names a file below `root`.
    void serve_folder(std::filesystem::path root) { routes().serve_folder(std::move(root)); }
    void redirect(std::string path, unsigned status, std::string location) {
        routes().redirect(std::move(path), status, std::move(location));
    }
    void answer_status(std::string path, unsigned status) { routes().answer_status(std::move(path), status); }
    // Chunks of made-up bytes that never end.
    void serve_endless(std::string path) { routes().serve_generated(std::move(path), std::nullopt); }
    // A Content-Length of `length`, then made-up bytes for as long as the client reads.
    void announce_length(std::string path, std::uint64_t length) { routes().serve_generated(std::move(path), length); }
    // The next answer with a body on `path` ends after `bytes` bytes of it: the TCP connection is
    // closed without a TLS close (a cut), or nothing more is sent until the client gives up.
    void cut_once_after(std::string path, std::uint64_t bytes) {
        routes().arm_fault(std::move(path), {FaultKind::Cut, bytes});
    }
    void stall_once_after(std::string path, std::uint64_t bytes) {
        routes().arm_fault(std::move(path), {FaultKind::Stall, bytes});
    }
    // After `bytes` bytes the rest of the body comes one byte per `interval`: on the next answer
    // with a body, or on every one.
    void drip_once_after(std::string path, std::uint64_t bytes, std::chrono::milliseconds interval) {
        routes().arm_fault(std::move(path), {FaultKind::Drip, bytes, interval});
    }
    void drip_always_after(std::string path, std::uint64_t bytes, std::chrono::milliseconds interval) {
        routes().arm_fault(std::move(path), {FaultKind::Drip, bytes, interval, true});
    }

    // From now on Range fields are ignored: every file comes whole with 200.
    void ignore_ranges() { routes().honour_ranges(false); }

    std::vector<ServedRequest> requests() const;

    struct State;

private:
    explicit ArtefactServer(std::unique_ptr<State> state);
    ArtefactRoutes& routes();

    std::unique_ptr<State> state_;
};

}  // namespace download::testing
