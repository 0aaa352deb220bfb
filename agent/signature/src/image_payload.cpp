#include "signature/image_payload.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace signature {

namespace {

namespace json = boost::json;

constexpr std::string_view hex_digits = "0123456789abcdef";

// Upper case is refused: the statement has one spelling, so two signed texts never differ only
// in case.
std::expected<Digest, std::string> digest_from_hex(std::string_view text) {
    if (text.size() != 2 * Digest{}.size()) return std::unexpected(std::string("not 64 lowercase hex digits"));
    Digest digest{};
    for (std::size_t index = 0; index < digest.size(); ++index) {
        const auto high = hex_digits.find(text[2 * index]);
        const auto low = hex_digits.find(text[2 * index + 1]);
        if (high == std::string_view::npos || low == std::string_view::npos) {
            return std::unexpected(std::string("not 64 lowercase hex digits"));
        }
        digest[index] = static_cast<unsigned char>(high * 16 + low);
    }
    return digest;
}

}  // namespace

std::string lowercase_hex(const Digest& digest) {
    std::string text;
    text.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        text.push_back(hex_digits[byte >> 4]);
        text.push_back(hex_digits[byte & 0x0f]);
    }
    return text;
}

std::expected<ImagePayload, std::string> parse_image_payload(std::string_view bytes) {
    boost::system::error_code failed;
    const json::value document = json::parse(bytes, failed);
    if (failed) return std::unexpected(fmt::format("not JSON: {}", failed.message()));
    const json::object* object = document.if_object();
    if (!object) return std::unexpected(std::string("not a JSON object"));
    const json::value* version = object->if_contains("version");
    if (!version || !version->is_string() || version->get_string().empty()) {
        return std::unexpected(std::string("\"version\" is missing, empty or not a string"));
    }
    const json::value* sha256 = object->if_contains("sha256");
    if (!sha256 || !sha256->is_string()) return std::unexpected(std::string("\"sha256\" is missing or not a string"));
    auto digest = digest_from_hex(sha256->get_string());
    if (!digest) return std::unexpected(fmt::format("\"sha256\" is {}", digest.error()));
    return ImagePayload{std::string(version->get_string()), *digest};
}

std::string serialize_image_payload(const ImagePayload& payload) {
    return json::serialize(json::object{{"version", payload.version}, {"sha256", lowercase_hex(payload.sha256)}});
}

}  // namespace signature
