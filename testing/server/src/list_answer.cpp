#include "list_answer.hpp"

#include "api_status.hpp"
#include "base64.hpp"
#include "selection.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace testcluster {

namespace json = boost::json;

namespace {

struct ContinueToken {
    std::uint64_t resource_version = 0;
    std::string namespace_name;
    std::string name;
};

std::string encode_token(const ContinueToken& token) {
    json::object object{{"v", "meta.k8s.io/v1"},
                        {"rv", token.resource_version},
                        {"start", token.namespace_name + "/" + token.name + std::string(1, '\0')}};
    return base64url_encode(json::serialize(object));
}

std::optional<ContinueToken> decode_token(std::string_view text) {
    auto raw = base64url_decode(text);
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

struct Page {
    std::vector<const StoredObject*> objects;  // selected, at most `limit`
    std::size_t scanned = 0;                   // snapshot objects looked at to fill the page
    bool more = false;                         // whether a selected object follows the page
};

Page take_page(const ListSnapshot& snapshot, const Selection& selection, std::optional<std::uint32_t> limit) {
    Page page;
    for (const auto& object : snapshot.objects) {
        if (limit && page.objects.size() == *limit) break;
        ++page.scanned;
        if (selection.matches(*object)) page.objects.push_back(object.get());
    }
    page.more = std::any_of(snapshot.objects.begin() + static_cast<std::ptrdiff_t>(page.scanned), snapshot.objects.end(),
                            [&](const ObjectPtr& object) { return selection.matches(*object); });
    return page;
}

}  // namespace

ApiResponse list_answer(const ObjectStore& store, Resource resource, const std::optional<std::string>& ns,
                        const ApiRequest& request) {
    auto selection = Selection::from_query(request);
    if (!selection) return selection.error();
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
    Page page = take_page(snapshot, *selection, limit);

    std::string body = fmt::format(R"({{"apiVersion":"{}","items":[)", api_version);
    std::size_t page_bytes = 0;
    for (const StoredObject* object : page.objects) page_bytes += object->json.size() + 1;
    body.reserve(page_bytes + 256);
    for (const StoredObject* object : page.objects) {
        if (object != page.objects.front()) body += ',';
        body += object->json;
    }
    body += fmt::format(R"(],"kind":"{}","metadata":{{)", info.list_kind);
    if (page.more && !page.objects.empty()) {
        const StoredObject& last = *page.objects.back();
        body += fmt::format(R"("continue":"{}",)", encode_token({list_version, last.namespace_name, last.name}));
        if (selection->empty())
            body += fmt::format(R"("remainingItemCount":{},)", snapshot.objects.size() - page.scanned);
    }
    body += fmt::format(R"("resourceVersion":"{}"}}}})", list_version);
    return ApiResponse{200, "application/json", std::move(body), {}};
}

}  // namespace testcluster
