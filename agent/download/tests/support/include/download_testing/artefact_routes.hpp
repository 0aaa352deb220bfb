// What the artefact server answers to each request, apart from the HTTPS around it: the table of
// paths (bytes from memory, a file, a folder, a redirect, a bare status), the faults armed on a
// path (cut or stall after N bytes, once), Range handling, and the log of what was asked. Safe to
// change from a test's thread while the server's thread reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace download::testing {

struct ServedRequest {
    std::string target;
    std::string range;  // the Range field as sent; empty when there was none
    bool client_certificate = false;
    std::string server_name;  // the name the client sent with SNI; empty when it sent none
};

enum class FaultKind { Cut, Stall };

struct Fault {
    FaultKind kind;
    std::uint64_t after_bytes;  // of this answer's body
};

// How the end of a body is told: by Content-Length, by a last empty chunk, or by closing the
// connection (after a TLS close_notify).
enum class BodyFraming { Length, Chunked, UntilClose };

struct Answer {
    enum class Kind { Body, Redirect, Status };
    Kind kind = Kind::Status;
    unsigned status = 404;
    std::string location;                      // Redirect
    std::shared_ptr<const std::string> bytes;  // Body from memory, or
    std::filesystem::path file;                // Body from a file
    std::uint64_t first = 0;                   // the part of the whole that is sent
    std::uint64_t length = 0;
    std::uint64_t total = 0;  // the size of the whole; for 206 and 416
    std::optional<Fault> fault;
    BodyFraming framing = BodyFraming::Length;
};

class ArtefactRoutes {
public:
    void serve_bytes(std::string path, std::string bytes, BodyFraming framing = BodyFraming::Length);
    void serve_file(std::string path, std::filesystem::path file);
    void serve_folder(std::filesystem::path root);
    void redirect(std::string path, unsigned status, std::string location);
    void answer_status(std::string path, unsigned status);
    void arm_fault(std::string path, Fault fault);
    // Off: Range fields are ignored and the whole file is sent with 200, as some servers do.
    void honour_ranges(bool honour);

    // Logs the request (with what is known of its connection) and picks its answer; a fault armed
    // on the path is used up by it.
    Answer answer(std::string_view target, std::string_view range_field, const ServedRequest& connection);
    std::vector<ServedRequest> requests() const;

private:
    mutable std::mutex routes_guard_;
    std::map<std::string, Answer, std::less<>> routes_;
    std::optional<std::filesystem::path> folder_;
    std::map<std::string, Fault, std::less<>> faults_;
    std::vector<ServedRequest> requests_;
    bool honour_ranges_ = true;
};

// The part of a file of `total` bytes that a Range field asks for, as first byte and length;
// nothing when the field is absent or not a single byte range (the whole file is sent then).
// A range that starts at or past the end comes back with length 0: that answer is 416.
struct ByteRange {
    std::uint64_t first;
    std::uint64_t length;
};
std::optional<ByteRange> requested_range(std::string_view field, std::uint64_t total);

}  // namespace download::testing
