// Fuzz target: the handling of an answer. The input is an answer as it comes off the wire
// (status line, headers, body); the HTTP parser the connections use turns it into a status and
// a body, which are handled as list and patch answers of both kinds are. Each handling gives a
// value or one error: an error status always gives an error, a body that reads is UTF-8, a
// decoding failure is placed inside the body, the same answer is handled the same way twice and
// the same way as with the full UTF-8 check first, and no clientkey value of the body shows in
// an error text or a log line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "answer.hpp"
#include "cluster/client.hpp"
#include "cluster/cluster_error.hpp"
#include "crd/decode_object.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "crd/resource_list.hpp"
#include "json_secrets.hpp"
#include "logging/capture_sink.hpp"
#include "properties.hpp"
#include "summaries.hpp"

namespace {

namespace http = boost::beast::http;

// The connections' limits: headers of at most 64 KiB, whole bodies of at most 1 GiB.
constexpr std::size_t header_limit = 64 * 1024;
constexpr std::uint64_t body_limit = std::uint64_t{1} << 30;

// The status and body of a complete answer; none when the bytes are not one.
std::optional<cluster::HttpResponse> parse_answer(std::string_view wire) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(body_limit);
    parser.eager(true);
    boost::system::error_code failed;
    boost::asio::const_buffer rest(wire.data(), wire.size());
    while (!parser.is_done() && rest.size() > 0) {
        const std::size_t used = parser.put(rest, failed);
        rest += used;
        if (failed == http::error::need_more) {
            failed = {};
            if (used == 0) break;
            continue;
        }
        if (failed) return std::nullopt;
    }
    if (!parser.is_done()) parser.put_eof(failed);
    if (failed || !parser.is_done()) return std::nullopt;
    return cluster::HttpResponse{parser.get().result_int(), std::move(parser.get().body())};
}

// Only the message of each captured line: the time stamp in front changes from run to run.
std::string logged_messages(logging::CaptureSink& sink) {
    std::string out;
    for (const auto& line : sink.lines()) {
        const auto target = line.find(cluster::detail::log_target);
        out += target == std::string::npos ? line : line.substr(target);
    }
    sink.clear();
    return out;
}

template <class T>
using Decoder = std::expected<T, jsonread::DecodeError> (*)(std::string_view);

struct Handled {
    std::string outcome;  // the value's debug text, or the error's display and debug texts
    std::string logged;
};

using Kind = cluster::ClusterError::Kind;

Handled error_outcome(const cluster::ClusterError& error, logging::CaptureSink& sink) {
    return {"error " + error.display() + "\n" + error.debug(), logged_messages(sink)};
}

// What a list or patch call makes of an answer: an error status is an error whatever the body;
// a success body is decoded straight away (the parse is its UTF-8 check), and only a body that
// does not read is checked in full.
template <class T>
Handled handle(const cluster::HttpResponse& response, Decoder<T> decode) {
    auto& sink = logging::install_capture_sink();
    sink.clear();
    const bool utf8 = !cluster::detail::utf8_failure(response.body).has_value();
    if (cluster::detail::is_error_status(response.status)) {
        auto body = cluster::detail::success_body(response);
        fuzz::require(!body.has_value(), "an error status never gives a value");
        const auto kind = body.error().kind();
        fuzz::require(kind == (utf8 ? Kind::Api : Kind::FromUtf8),
                      "an error answer is an API error, or a UTF-8 error when its body is not UTF-8",
                      body.error().debug());
        return error_outcome(body.error(), sink);
    }
    auto decoded = decode(response.body);
    if (decoded) {
        fuzz::require(utf8, "a body that reads is UTF-8", response.body);
        return {"ok " + fuzz::summary(*decoded), logged_messages(sink)};
    }
    fuzz::require_position_inside(decoded.error(), response.body);
    const auto error = cluster::detail::undecodable_body(response.body, std::move(decoded.error()));
    fuzz::require(error.kind() == (utf8 ? Kind::Decode : Kind::FromUtf8) && (!utf8 || error.decode_failure()),
                  "a body that does not read is one decoding error, or a UTF-8 error when it is not UTF-8",
                  error.debug());
    return error_outcome(error, sink);
}

// The same answer handled with the full UTF-8 check first, as before decoding was the check:
// the shortcut must not change any outcome.
template <class T>
Handled handle_checking_first(const cluster::HttpResponse& response, Decoder<T> decode) {
    auto& sink = logging::install_capture_sink();
    sink.clear();
    auto body = cluster::detail::success_body(response);
    if (!body) return error_outcome(body.error(), sink);
    fuzz::require(*body == response.body, "a successful answer's body is passed on whole");
    auto decoded = decode(*body);
    if (decoded) return {"ok " + fuzz::summary(*decoded), logged_messages(sink)};
    return error_outcome(cluster::detail::undecodable_body(*body, std::move(decoded.error())), sink);
}

template <class T>
void check_handling(const cluster::HttpResponse& response, Decoder<T> decode) {
    const Handled first = handle(response, decode);
    const Handled second = handle(response, decode);
    fuzz::require(first.outcome == second.outcome && first.logged == second.logged,
                  "an answer is handled the same way every time", first.outcome);
    const Handled checked = handle_checking_first(response, decode);
    fuzz::require(first.outcome == checked.outcome && first.logged == checked.logged,
                  "decoding before the UTF-8 check changes no outcome", first.outcome + "\n" + checked.outcome);
    fuzz::require_no_secret(response.body, fuzz::clientkey_values(response.body), [&](std::string_view body) {
        const Handled handled = handle(cluster::HttpResponse{response.status, std::string(body)}, decode);
        // A value's own debug text is the reader's business; what is checked here are the texts
        // made when something went wrong.
        return (handled.outcome.starts_with("ok ") ? std::string() : handled.outcome) + "\n" + handled.logged;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto response = parse_answer(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!response) return 0;
    check_handling(*response, &crd::decode_list<crd::NodeOS>);
    check_handling(*response, &crd::decode_list<crd::NodeInstance>);
    check_handling(*response, &crd::decode_object<crd::NodeOS>);
    check_handling(*response, &crd::decode_object<crd::NodeInstance>);
    return 0;
}
