// Fuzz target: a watch body cut into lines as its pieces arrive. The first two bytes of the input
// choose where the body (the rest) is cut; the lines, and the events read from them, must be the
// same whether the body comes whole, byte by byte or in those pieces, and must be the lines a
// plain split of the whole body gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "crd/resource_event.hpp"
#include "line_splitter.hpp"
#include "properties.hpp"
#include "summaries.hpp"

namespace {

using Lines = std::vector<std::string>;

// Feeds the pieces one after another, taking every complete line as soon as it can be had.
Lines split_in_pieces(const std::vector<std::string_view>& pieces) {
    cluster::detail::LineSplitter splitter;
    Lines lines;
    for (const auto piece : pieces) {
        splitter.feed(piece);
        while (auto line = splitter.next_line()) lines.push_back(std::move(*line));
    }
    if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
    return lines;
}

// The lines of the whole body, found without any buffering: split at each line feed, one
// carriage return before it dropped, the rest a line unless empty or a lone carriage return.
Lines reference_lines(std::string_view body) {
    Lines lines;
    std::size_t start = 0;
    for (std::size_t feed = body.find('\n'); feed != std::string_view::npos; feed = body.find('\n', start)) {
        std::size_t end = feed > start && body[feed - 1] == '\r' ? feed - 1 : feed;
        lines.emplace_back(body.substr(start, end - start));
        start = feed + 1;
    }
    const auto rest = body.substr(start);
    if (!rest.empty() && rest != "\r") lines.emplace_back(rest);
    return lines;
}

// Pieces of 0 to `longest` bytes drawn from a small generator seeded by the input; empty pieces
// are kept since a read may return nothing.
std::vector<std::string_view> seeded_pieces(std::string_view body, std::uint16_t seed) {
    std::vector<std::string_view> pieces;
    std::uint32_t state = seed * 2654435761u + 1;
    const std::size_t longest = 1 + (seed & 0x3F);
    std::size_t at = 0;
    while (at < body.size()) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t length = std::min<std::size_t>(state % (longest + 1), body.size() - at);
        pieces.push_back(body.substr(at, length));
        at += length;
    }
    return pieces;
}

std::vector<std::string_view> single_bytes(std::string_view body) {
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < body.size(); ++i) pieces.push_back(body.substr(i, 1));
    return pieces;
}

// What the watch makes of one line, in the order the stream reads it: a line that is not UTF-8
// ends the stream, a blank line is skipped, a cut-off line is skipped, else an event or a failure.
template <class T>
std::string line_outcome(const std::string& line) {
    if (auto fault = cluster::detail::utf8_failure(line)) return "not utf-8: " + *fault;
    if (line.find_first_not_of(" \t\r") == std::string::npos) return "blank";
    auto event = crd::decode_event<T>(line);
    if (!event) fuzz::require_position_inside(event.error(), line);
    return fuzz::summary(event);
}

template <class T>
std::vector<std::string> outcomes(const Lines& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line_outcome<T>(line));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto seed = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

    const Lines expected = reference_lines(body);
    const Lines whole = split_in_pieces({body});
    fuzz::require(whole == expected, "a body given whole splits into its lines", body);
    fuzz::require(split_in_pieces(single_bytes(body)) == expected, "a body given byte by byte splits the same", body);
    fuzz::require(split_in_pieces(seeded_pieces(body, seed)) == expected, "a body given in pieces splits the same",
                  body);

    // The same lines must read the same: reading keeps nothing from one line to the next.
    const auto first_nodeos = outcomes<crd::NodeOS>(whole);
    fuzz::require(outcomes<crd::NodeOS>(expected) == first_nodeos, "the events of a body do not depend on its pieces");
    const auto first_nodeinstance = outcomes<crd::NodeInstance>(whole);
    fuzz::require(outcomes<crd::NodeInstance>(expected) == first_nodeinstance,
                  "the events of a body do not depend on its pieces");
    return 0;
}
