#include "list_answer.hpp"

#include "api_status.hpp"
#include "continue_token.hpp"
#include "past_snapshot.hpp"
#include "selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace testcluster {

namespace {

constexpr std::string_view compacted_continue_message =
    "The provided continue parameter is too old to display a consistent list result. You can start a new list "
    "without the continue parameter, or use the continue token in this response to retrieve the remainder of the "
    "results. Continuing with the provided token results in an inconsistent list - objects that were created, "
    "modified, or deleted between the time the first chunk was returned and now may show up in the list.";
constexpr std::string_view compacted_version_message = "The resourceVersion for the provided list is too old.";

std::optional<std::uint32_t> parse_limit(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size() || value <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(value, UINT32_MAX));
}

std::optional<std::uint64_t> parse_version(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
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

struct ListRead {
    const ObjectStore& store;
    Resource resource;
    const std::optional<std::string>& ns;
};

// A later page: read at the first page's revision, so that all pages show one state; a token
// of revision -1 reads the current state instead.
std::expected<ListSnapshot, ApiResponse> continued_snapshot(const ListRead& read, const ApiRequest& request,
                                                            const std::string& token_text) {
    auto token = decode_continue_token(token_text);
    if (!token) return std::unexpected(bad_request(fmt::format("invalid continue token: {}", token.error())));
    if (auto version = request.query_value("resourceVersion"); version && !version->empty() && *version != "0")
        return std::unexpected(bad_request("specifying resource version is not allowed when using continue"));
    std::pair<std::string, std::string> start_after{token->namespace_name, token->name};
    if (token->resource_version < 0) return read.store.list(read.resource, read.ns, start_after);
    auto past = snapshot_at(read.store, read.resource, read.ns, start_after,
                            static_cast<std::uint64_t>(token->resource_version));
    if (past) return std::move(*past);
    // What is left of the list, read from the current state, for a client that accepts the gap.
    std::string fresh = encode_continue_token({-1, token->namespace_name, token->name});
    return std::unexpected(expired_with_continue(compacted_continue_message, fresh));
}

// A first page or a whole list. A resourceVersion asks for an exact revision with
// resourceVersionMatch=Exact, and also without a match when the list is paged; otherwise any
// state not older than it, which the current one always is.
std::expected<ListSnapshot, ApiResponse> first_snapshot(const ListRead& read, const ApiRequest& request,
                                                        bool paged) {
    auto version_text = request.query_value("resourceVersion").value_or("");
    if (version_text.empty() || version_text == "0") return read.store.list(read.resource, read.ns);
    auto version = parse_version(version_text);
    if (!version) return std::unexpected(bad_request(fmt::format("invalid resource version: {}", version_text)));
    auto match = request.query_value("resourceVersionMatch").value_or("");
    if (match != "Exact" && (!match.empty() || !paged)) return read.store.list(read.resource, read.ns);
    auto past = snapshot_at(read.store, read.resource, read.ns, std::nullopt, *version);
    if (!past) return std::unexpected(expired(compacted_version_message));
    return std::move(*past);
}

}  // namespace

ApiResponse list_answer(const ObjectStore& store, Resource resource, const std::optional<std::string>& ns,
                        const ApiRequest& request) {
    auto selection = Selection::from_query(request, resource);
    if (!selection) return selection.error();
    auto limit = parse_limit(request.query_value("limit"));
    ListRead read{store, resource, ns};
    auto continue_text = request.query_value("continue").value_or("");
    auto snapshot = continue_text.empty() ? first_snapshot(read, request, limit.has_value())
                                          : continued_snapshot(read, request, continue_text);
    if (!snapshot) return std::move(snapshot.error());
    Page page = take_page(*snapshot, *selection, limit);

    const ResourceInfo& info = resource_info(resource);
    std::string body = fmt::format(R"({{"apiVersion":"{}","items":[)", info.group_version);
    std::size_t page_bytes = 0;
    for (const StoredObject* object : page.objects) page_bytes += object->list_item().size() + 1;
    body.reserve(page_bytes + 256);
    for (const StoredObject* object : page.objects) {
        if (object != page.objects.front()) body += ',';
        body += object->list_item();
    }
    // A list of custom resources always carries "continue", empty on the last page; a typed list
    // of a built-in kind leaves an empty one out (omitempty).
    std::string next_token;
    if (page.more && !page.objects.empty()) {
        const StoredObject& last = *page.objects.back();
        next_token = encode_continue_token(
            {static_cast<std::int64_t>(snapshot->resource_version), last.namespace_name, last.name});
    }
    body += fmt::format(R"(],"kind":"{}","metadata":{{)", info.list_kind);
    if (info.custom || !next_token.empty()) body += fmt::format(R"("continue":"{}",)", next_token);
    if (!next_token.empty() && selection->empty())
        body += fmt::format(R"("remainingItemCount":{},)", snapshot->objects.size() - page.scanned);
    body += fmt::format(R"("resourceVersion":"{}"}}}})", snapshot->resource_version);
    return ApiResponse{200, "application/json", std::move(body), {}};
}

}  // namespace testcluster
