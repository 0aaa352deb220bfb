/*
 * Turns the position in a paged list into an opaque token and back, by way of a small JSON object
 * in unpadded base64url. Encoding appends a NUL to the last key so that reading resumes just after
 * it; decoding removes it again, so a token round-trips to the same key. Decoding checks alphabet,
 * JSON, version, revision and key in that order, and the first failure decides the message.
 */
#include "continue_token.hpp"

#include "base64.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace testcluster {

namespace json = boost::json;

namespace {

constexpr std::string_view token_version = "meta.k8s.io/v1";

bool is_base64url_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::unexpected<std::string> not_valid(std::string_view why) {
    return std::unexpected(fmt::format("continue key is not valid: {}", why));
}

}  // namespace

std::string encode_continue_token(const ContinueToken& token) {
    // The key after the last one listed: the page's last key followed by a NUL byte. The key of a
    // cluster-scoped object is its name alone.
    std::string key = token.namespace_name.empty() ? token.name : token.namespace_name + "/" + token.name;
    // The NUL is built with a count because a "\0" literal would append nothing.
    json::object object{{"v", token_version}, {"rv", token.resource_version}, {"start", key + std::string(1, '\0')}};
    return base64url_encode(json::serialize(object));
}

std::expected<ContinueToken, std::string> decode_continue_token(std::string_view text) {
    // The alphabet is checked first because base64_decode skips whitespace and accepts '+' and
    // '/', which have no place in a token.
    auto illegal = std::find_if_not(text.begin(), text.end(), is_base64url_character);
    auto raw = illegal == text.end() ? base64url_decode(text) : std::nullopt;
    // When the characters are fine but the length is not, the reported byte is the text's length:
    // "abcde" gives 5.
    if (!raw)
        return not_valid(fmt::format("illegal base64 data at input byte {}", illegal - text.begin()));
    boost::system::error_code error;
    json::value value = json::parse(*raw, error);
    if (error) return not_valid(error.message());
    if (!value.is_object()) return not_valid("json: cannot unmarshal into a continue token");
    const json::object& object = value.as_object();
    const json::value* version = object.if_contains("v");
    std::string_view version_text = version && version->is_string() ? std::string_view(version->as_string()) : "";
    if (version_text != token_version)
        return not_valid(fmt::format("server does not recognize this encoded version \"{}\"", version_text));
    const json::value* rv = object.if_contains("rv");
    // A missing or non-integer revision becomes 0 and is refused just below, so 0 can never be a
    // token's revision.
    std::int64_t revision = rv && rv->is_int64() ? rv->as_int64() : 0;
    if (revision == 0) return not_valid("incorrect encoded start resourceVersion (version meta.k8s.io/v1)");
    const json::value* start = object.if_contains("start");
    std::string key = start && start->is_string() ? std::string(start->as_string()) : std::string{};
    if (key.empty()) return not_valid("encoded start key empty (version meta.k8s.io/v1)");
    if (key.back() == '\0') key.pop_back();
    auto slash = key.find('/');
    // A key without a slash is cluster-scoped. Negative revisions all become -1.
    if (slash == std::string::npos) return ContinueToken{revision < 0 ? -1 : revision, {}, key};
    return ContinueToken{revision < 0 ? -1 : revision, key.substr(0, slash), key.substr(slash + 1)};
}

}  // namespace testcluster
