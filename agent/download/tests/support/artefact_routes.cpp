/*
 * Decides what the test server answers to a request target and a Range field. Tests register
 * routes, a folder and faults; `answer` logs the request, picks a route or else a file of the
 * folder, narrows it to the requested range and attaches an armed fault. It sends nothing itself:
 * the result tells the caller which bytes to write and how. A mutex guards all of this state,
 * because tests change it while the server thread reads it.
 */
#include "download_testing/artefact_routes.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include <boost/url/parse.hpp>

namespace download::testing {

namespace {

// Accepts plain decimal digits only. from_chars takes no sign or leading space for an unsigned
// type, reports a value past 64 bits as an error, and stops early at "12x", which the comparison
// of `end` catches.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || failed != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The path of a request target, or nothing for a form that is not origin-form.
std::optional<std::string> path_of(std::string_view target) {
    // The path comes back decoded and without its query, so "/a?x=1" finds the route "/a".
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    return std::string(parsed->path());
}

// A file below `root` named by the decoded segments of the path; never a way out of `root`.
std::optional<std::filesystem::path> file_below(const std::filesystem::path& root, std::string_view target) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    std::filesystem::path file = root;
    for (const auto& segment : parsed->segments()) {
        // Segments are compared after decoding, so an encoded slash or dot counts too. A segment
        // starting with a slash would otherwise make the append below replace `root` altogether.
        if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos)
            return std::nullopt;
        file /= segment;
    }
    // With an error code, a missing or unreadable file is a plain "no" and does not throw.
    std::error_code failed;
    if (!std::filesystem::is_regular_file(file, failed)) return std::nullopt;
    return file;
}

}  // namespace

// Three outcomes: nothing means the field is ignored and the whole body is sent, a length of 0
// means the range cannot be satisfied, and anything else is the part to send.
std::optional<ByteRange> requested_range(std::string_view field, std::uint64_t total) {
    constexpr std::string_view unit = "bytes=";
    if (!field.starts_with(unit) || field.find(',') != std::string_view::npos) return std::nullopt;
    field.remove_prefix(unit.size());
    const auto dash = field.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first_text = field.substr(0, dash);
    const auto last_text = field.substr(dash + 1);
    if (first_text.empty()) {  // the last N bytes
        const auto suffix = number(last_text);
        if (!suffix || *suffix == 0) return std::nullopt;
        // Of 1000 bytes, "bytes=-200" gives first 800 and length 200; "bytes=-5000" is cut to the
        // whole 1000.
        const std::uint64_t length = std::min(*suffix, total);
        return ByteRange{total - length, length};
    }
    const auto first = number(first_text);
    if (!first) return std::nullopt;
    // Also covers an empty body, where `total - 1` below would wrap around.
    if (*first >= total) return ByteRange{*first, 0};
    std::uint64_t last = total - 1;
    if (!last_text.empty()) {
        const auto asked = number(last_text);
        if (!asked || *asked < *first) return std::nullopt;
        // Of 1000 bytes, "bytes=900-5000" ends at 999, which gives a length of 100.
        last = std::min(*asked, last);
    }
    return ByteRange{*first, last - *first + 1};
}

void ArtefactRoutes::serve_bytes(std::string path, std::string bytes, BodyFraming framing) {
    Answer answer;
    answer.framing = framing;
    answer.kind = Answer::Kind::Body;
    answer.status = 200;
    // Shared and constant, so that copying the answer for each request does not copy the bytes.
    answer.bytes = std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard lock(routes_guard_);
    routes_[std::move(path)] = std::move(answer);
}

// The file is not looked at here. Its size is taken anew for each request, so it may be created or
// changed after the call.
void ArtefactRoutes::serve_file(std::string path, std::filesystem::path file) {
    Answer answer;
    answer.kind = Answer::Kind::Body;
    answer.status = 200;
    answer.file = std::move(file);
    std::lock_guard lock(routes_guard_);
    routes_[std::move(path)] = std::move(answer);
}

void ArtefactRoutes::serve_generated(std::string path, std::optional<std::uint64_t> length) {
    Answer answer;
    answer.kind = Answer::Kind::Body;
    answer.status = 200;
    answer.generated = true;
    // Without a length the total is the largest 64-bit number, in practice an endless body, which
    // is why it goes out chunked.
    answer.total = length.value_or(std::numeric_limits<std::uint64_t>::max());
    answer.framing = length ? BodyFraming::Length : BodyFraming::Chunked;
    std::lock_guard lock(routes_guard_);
    routes_[std::move(path)] = std::move(answer);
}

// Asked only for paths that have no route of their own.
void ArtefactRoutes::serve_folder(std::filesystem::path root) {
    std::lock_guard lock(routes_guard_);
    folder_ = std::move(root);
}

void ArtefactRoutes::redirect(std::string path, unsigned status, std::string location) {
    Answer answer;
    answer.kind = Answer::Kind::Redirect;
    answer.status = status;
    answer.location = std::move(location);
    std::lock_guard lock(routes_guard_);
    routes_[std::move(path)] = std::move(answer);
}

void ArtefactRoutes::answer_status(std::string path, unsigned status) {
    Answer answer;
    answer.status = status;
    std::lock_guard lock(routes_guard_);
    routes_[std::move(path)] = std::move(answer);
}

// One fault per path: a second call replaces the first, and the fault waits until a body with at
// least one byte is sent.
void ArtefactRoutes::arm_fault(std::string path, Fault fault) {
    std::lock_guard lock(routes_guard_);
    faults_[std::move(path)] = fault;
}

void ArtefactRoutes::honour_ranges(bool honour) {
    std::lock_guard lock(routes_guard_);
    honour_ranges_ = honour;
}

// Returns a copy, since the server thread may append to the log as soon as the lock is released.
std::vector<ServedRequest> ArtefactRoutes::requests() const {
    std::lock_guard lock(routes_guard_);
    return requests_;
}

Answer ArtefactRoutes::answer(std::string_view target, std::string_view range_field, const ServedRequest& connection) {
    std::lock_guard lock(routes_guard_);
    // Logged before anything is decided, so that requests which find nothing show up as well.
    requests_.push_back({std::string(target), std::string(range_field), connection.client_certificate,
                         connection.server_name});
    const auto path = path_of(target);
    if (!path) return Answer{};
    Answer chosen;
    if (auto route = routes_.find(*path); route != routes_.end()) {
        // A copy: the range and fault set below must not change the stored route.
        chosen = route->second;
    } else if (auto file = folder_ ? file_below(*folder_, target) : std::nullopt) {
        chosen.kind = Answer::Kind::Body;
        chosen.file = std::move(*file);
    } else {
        return Answer{};
    }
    if (chosen.kind != Answer::Kind::Body) return chosen;

    std::error_code failed;
    if (!chosen.generated) {
        chosen.total = chosen.bytes ? chosen.bytes->size() : std::filesystem::file_size(chosen.file, failed);
    }
    // The file may have vanished since it was registered or found; it is then answered like an
    // unknown path.
    if (failed) return Answer{};
    chosen.status = 200;
    chosen.first = 0;
    chosen.length = chosen.total;
    // Generated bodies ignore Range and start at byte 0, which write_generated in the server
    // relies on.
    const bool ranges = honour_ranges_ && !chosen.generated;
    if (auto range = ranges ? requested_range(range_field, chosen.total) : std::nullopt) {
        chosen.status = range->length == 0 ? 416 : 206;
        chosen.first = range->first;
        chosen.length = range->length;
    }
    // An unsatisfiable range or an empty body leaves the fault armed for a later request.
    if (auto fault = faults_.find(*path); fault != faults_.end() && chosen.length > 0) {
        chosen.fault = fault->second;
        if (!fault->second.every_answer) faults_.erase(fault);
    }
    return chosen;
}

}  // namespace download::testing
