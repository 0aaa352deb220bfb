#include "list_answer.hpp"

#include "api_status.hpp"
#include "selectors.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>

namespace testcluster {

namespace json = boost::json;

namespace {

struct ContinueToken {
    std::uint64_t resource_version = 0;
    std::string namespace_name;
    std::string name;
};

// Continue tokens are unpadded base64url, as the real server writes them: they survive query
// strings whether or not a client escapes them.
std::string base64url(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::optional<std::string> unbase64url(std::string_view text) {
    if (text.empty() || text.size() % 4 == 1) return std::nullopt;
    std::string padded(text);
    for (char& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
    std::size_t padding = (4 - padded.size() % 4) % 4;
    padded.append(padding, '=');
    std::string out(3 * padded.size() / 4, '\0');
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
    if (written < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

std::string encode_token(const ContinueToken& token) {
    json::object object{{"v", "meta.k8s.io/v1"},
                        {"rv", token.resource_version},
                        {"start", token.namespace_name + "/" + token.name + std::string(1, '\0')}};
    return base64url(json::serialize(object));
}

std::optional<ContinueToken> decode_token(std::string_view text) {
    auto raw = unbase64url(text);
    if (!raw) return std::nullopt;
    boost::system::error_code error;
    json::value value = json::parse(*raw, error);
    if (error || !value.is_object()) return std::nullopt;
    const json::value* rv = value.as_object().if_contains("rv");
    const json::value* start = value.as_object().if_contains("start");
    if (!rv || !rv->is_int64() || rv->as_int64() < 0 || !start || !start->is_string()) return std::nullopt;
    std::string key(start->as_string());
    if (!key.empty() && key.back() == '\0') key.pop_back();
    auto slash = key.find('/');
    if (slash == std::string::npos) return std::nullopt;
    return ContinueToken{static_cast<std::uint64_t>(rv->as_int64()), key.substr(0, slash), key.substr(slash + 1)};
}

std::optional<std::uint32_t> parse_limit(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size() || value <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(value, UINT32_MAX));
}

}  // namespace

ApiResponse list_answer(const ObjectStore& store, Resource resource, const std::optional<std::string>& ns,
                        const ApiRequest& request) {
    auto labels = LabelSelector::parse(request.query_value("labelSelector").value_or(""));
    if (!labels) return bad_request(labels.error());
    auto fields = FieldSelector::parse(request.query_value("fieldSelector").value_or(""));
    if (!fields) return bad_request(fields.error());
    auto limit = parse_limit(request.query_value("limit"));

    std::optional<ContinueToken> token;
    if (auto text = request.query_value("continue"); text && !text->empty()) {
        token = decode_token(*text);
        if (!token) return bad_request("continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)");
        if (token->resource_version < store.oldest_resumable_version())
            return expired("The provided continue parameter is too old to display a consistent list result. You can "
                           "start a new list without the continue parameter.");
    }
    std::optional<std::pair<std::string, std::string>> start_after;
    if (token) start_after = std::pair{token->namespace_name, token->name};
    ListSnapshot snapshot = store.list(resource, ns, start_after);
    // A continued list reports the version of its first page, as paging is one consistent read.
    std::uint64_t list_version = token ? token->resource_version : snapshot.resource_version;

    const auto& info = resource_info(resource);
    std::string body = fmt::format(R"({{"apiVersion":"{}","items":[)", api_version);
    std::size_t total_size = 0;
    for (const auto& object : snapshot.objects) total_size += object->json.size() + 1;
    body.reserve(total_size + 256);
    std::size_t taken = 0;
    std::size_t scanned = 0;
    const StoredObject* last = nullptr;
    for (const auto& object : snapshot.objects) {
        if (limit && taken == *limit) break;
        ++scanned;
        if (!labels->matches(object->labels) || !fields->matches(object->name, object->namespace_name)) continue;
        if (taken++ > 0) body += ',';
        body += object->json;
        last = object.get();
    }
    bool more = false;
    for (std::size_t i = scanned; i < snapshot.objects.size() && !more; ++i)
        more = labels->matches(snapshot.objects[i]->labels) &&
               fields->matches(snapshot.objects[i]->name, snapshot.objects[i]->namespace_name);
    body += fmt::format(R"(],"kind":"{}","metadata":{{)", info.list_kind);
    if (more && last) {
        body += fmt::format(R"("continue":"{}",)", encode_token({list_version, last->namespace_name, last->name}));
        if (labels->empty() && fields->empty())
            body += fmt::format(R"("remainingItemCount":{},)", snapshot.objects.size() - scanned);
    }
    body += fmt::format(R"("resourceVersion":"{}"}}}})", list_version);
    return ApiResponse{200, "application/json", std::move(body), {}};
}

}  // namespace testcluster
