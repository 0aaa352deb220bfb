#include "answer.hpp"

#include <boost/beast/http/status.hpp>

#include "crd/error_status.hpp"
#include "logging/logger.hpp"
#include "redact.hpp"

namespace cluster::detail {

namespace {

// The position and length of the first sequence that is not well-formed UTF-8 (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF).
struct Utf8Fault {
    std::size_t index;
    std::size_t length;
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return Utf8Fault{i, 1};
        }
        std::size_t good = 1;
        for (std::size_t k = 0; k < need; ++k) {
            std::size_t at = i + 1 + k;
            if (at >= text.size()) return Utf8Fault{i, good};
            unsigned char next = bytes[at];
            unsigned char min = k == 0 ? low : 0x80, max = k == 0 ? high : 0xBF;
            if (next < min || next > max) return Utf8Fault{i, good};
            ++good;
        }
        i += need + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> utf8_failure(std::string_view text) {
    auto fault = find_utf8_fault(text);
    if (!fault) return std::nullopt;
    return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
           std::to_string(fault->index);
}

std::string_view reason_phrase(unsigned status) {
    namespace http = boost::beast::http;
    // The library's table lacks three registered codes and carries three that no standard defines.
    switch (status) {
        case 103: return "Early Hints";
        case 418: return "I'm a teapot";
        case 425: return "Too Early";
        case 444:
        case 499:
        case 599: return "<unknown status code>";
        default: break;
    }
    if (http::int_to_status(status) == http::status::unknown) return "<unknown status code>";
    return http::obsolete_reason(http::int_to_status(status));
}

bool is_error_status(unsigned status) { return status >= 400 && status <= 599; }

ClusterError error_answer(unsigned status, std::string_view body) {
    if (auto parsed = crd::decode_error_status(body)) return ClusterError::api(std::move(*parsed));
    std::string shown = redact_client_keys(body);
    logging::warn(log_target, "Unsuccessful data error parse: {}", shown);
    crd::ErrorStatus rebuilt;
    rebuilt.status = std::to_string(status) + " " + std::string(reason_phrase(status));
    rebuilt.message = jsonread::debug_quote(shown);
    rebuilt.reason = "Failed to parse error data";
    rebuilt.code = static_cast<std::uint16_t>(status);
    return ClusterError::api(std::move(rebuilt));
}

std::expected<std::string, ClusterError> success_body(HttpResponse response) {
    if (auto fault = utf8_failure(response.body)) return std::unexpected(ClusterError::from_utf8(*fault));
    if (is_error_status(response.status)) return std::unexpected(error_answer(response.status, response.body));
    return std::move(response.body);
}

ClusterError undecodable_body(std::string_view body, jsonread::DecodeError failure) {
    // Success bodies are checked for UTF-8 only here, after their parse failed: the parser checks
    // every string it passes, so a body that parsed is UTF-8, and the whole-body check is paid
    // only when a body did not read. It still comes first, so a body that is not UTF-8 keeps the
    // UTF-8 kind and no WARN line.
    if (auto fault = utf8_failure(body)) return ClusterError::from_utf8(*fault);
    logging::warn(log_target, "{}, {}", redact_client_keys(body), failure.debug());
    return ClusterError::decode(std::move(failure));
}

}  // namespace cluster::detail
