/*
 * Turns typed options into finished GET and PATCH requests without touching the network. A builder
 * makes its checks first and returns the first failure as a ClusterError, then adds the query
 * pairs one by one and joins them to the path. The order of the add calls is the order in the URL.
 * The collection path is taken as it comes: patch_request checks the object name it appends, while
 * a namespace already inside the path is for the caller to check.
 */
#include "request_builder.hpp"

#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>

namespace cluster::detail {

namespace {

constexpr std::string_view empty_name_message = "A non-empty name is required";
// The largest accepted value, not the first refused one: 294 passes and 295 fails, hence the "<
// 295s" of the message.
constexpr std::uint32_t max_watch_timeout = 294;
constexpr std::size_t max_field_manager_bytes = 128;
// Must stay within max_watch_timeout, because watch_request checks only a timeout the caller set
// and sends this one unchecked.
constexpr std::uint32_t default_watch_timeout = 290;

ClusterError validation_failure(std::string_view message) {
    return ClusterError::build_request("failed to validate request: " + std::string(message));
}

// Pairs joined in the order they are added; an empty set still leaves the bare "?" on the target.
class QueryPairs {
public:
    // Takes raw text and encodes it here; text encoded beforehand would be encoded twice, %3D
    // becoming %253D. A label selector a=b followed by a limit of 5 gives
    // labelSelector=a%3Db&limit=5.
    void add(std::string_view key, std::string_view value) {
        if (!text_.empty()) text_ += '&';
        text_ += form_encode(key);
        text_ += '=';
        text_ += form_encode(value);
    }
    std::string target(std::string_view path) const { return std::string(path) + "?" + text_; }

private:
    std::string text_;
};

std::string_view version_match_text(VersionMatch match) {
    return match == VersionMatch::Exact ? "Exact" : "NotOlderThan";
}

std::string_view field_validation_text(FieldValidation validation) {
    switch (validation) {
        case FieldValidation::Strict: return "Strict";
        case FieldValidation::Warn: return "Warn";
        case FieldValidation::Ignore: return "Ignore";
    }
    // Reached only by a value outside the enumerators.
    return "Strict";
}

std::expected<void, ClusterError> check_list_options(const ListOptions& options) {
    if (options.version_match && !options.resource_version) {
        return std::unexpected(validation_failure("A resourceVersionMatch requires a resourceVersion"));
    }
    // Version 0 asks the API server for any version it has at hand, which contradicts an exact
    // match. An unset version_match compares unequal to Exact, so it passes here.
    if (options.version_match == VersionMatch::Exact && options.resource_version == "0") {
        return std::unexpected(validation_failure("A non-zero resourceVersion is required when using Exact"));
    }
    return {};
}

}  // namespace

std::string form_encode(std::string_view text) {
    // The bytes that stay as they are. A space becomes + and the rest become percent triplets, a
    // literal + among them, so the two stay distinct: "a b+c" is sent as a+b%2Bc.
    static constexpr auto kept = boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("*-._");
    boost::urls::encoding_opts options;
    options.space_as_plus = true;
    return boost::urls::encode(text, kept, options);
}

std::expected<void, ClusterError> check_path_segment(std::string_view segment) {
    // The parse below would also refuse "/", "?" and "#", though with a less telling message. The
    // dot segments consist of valid path characters, so only this test catches them.
    if (segment.find_first_of("/?#") != std::string_view::npos || segment == "." || segment == "..") {
        return std::unexpected(ClusterError::build_request(
            "failed to build request: path segment would change the request path: " + jsonread::debug_quote(segment)));
    }
    // Accepts path characters and complete percent triplets: "a%20b" passes and goes out
    // unchanged, while "a b" and "a%2" fail.
    auto parsed = boost::urls::grammar::parse(segment, boost::urls::pct_encoded_rule(boost::urls::pchars));
    if (!parsed) {
        return std::unexpected(ClusterError::build_request("failed to build request: invalid uri character"));
    }
    return {};
}

std::string_view content_type(PatchKind kind) {
    switch (kind) {
        // The body is JSON for this kind too; it can carry the YAML type because a YAML parser
        // reads JSON.
        case PatchKind::Apply: return "application/apply-patch+yaml";
        case PatchKind::Json: return "application/json-patch+json";
        case PatchKind::Merge: return "application/merge-patch+json";
        case PatchKind::StrategicMerge: return "application/strategic-merge-patch+json";
    }
    return "application/merge-patch+json";
}

std::expected<HttpRequest, ClusterError> list_request(std::string_view collection_path,
                                                      const ListOptions& options) {
    if (auto checked = check_list_options(options); !checked) return std::unexpected(checked.error());
    QueryPairs pairs;
    if (options.field_selector) pairs.add("fieldSelector", *options.field_selector);
    if (options.label_selector) pairs.add("labelSelector", *options.label_selector);
    if (options.limit) pairs.add("limit", std::to_string(*options.limit));
    // A continue token already carries the version of the list it continues, so resourceVersion
    // and its match are left out beside it. Version 0 is left out together with a limit, since the
    // API server may ignore the limit for it: limit 500 with version 0 sends just limit=500.
    if (options.continue_token) {
        pairs.add("continue", *options.continue_token);
    } else if (options.resource_version && !(*options.resource_version == "0" && options.limit)) {
        pairs.add("resourceVersion", *options.resource_version);
        // Sent only beside a resourceVersion, the same pairing that check_list_options demands of
        // the options.
        if (options.version_match) pairs.add("resourceVersionMatch", version_match_text(*options.version_match));
    }
    return HttpRequest{"GET", pairs.target(collection_path), {}, {}};
}

std::expected<HttpRequest, ClusterError> watch_request(std::string_view collection_path,
                                                       const WatchOptions& options,
                                                       std::string_view resource_version) {
    if (options.timeout_seconds && *options.timeout_seconds > max_watch_timeout) {
        return std::unexpected(validation_failure("timeoutSeconds must be < 295s"));
    }
    // The server marks the end of the initial events with a bookmark, so without bookmarks the
    // caller could not tell when they are over.
    if (options.send_initial_events && !options.bookmarks) {
        return std::unexpected(validation_failure("sendInitialEvents requires bookmarks to be enabled"));
    }
    QueryPairs pairs;
    pairs.add("watch", "true");
    pairs.add("timeoutSeconds", std::to_string(options.timeout_seconds.value_or(default_watch_timeout)));
    if (options.field_selector) pairs.add("fieldSelector", *options.field_selector);
    if (options.label_selector) pairs.add("labelSelector", *options.label_selector);
    if (options.bookmarks) pairs.add("allowWatchBookmarks", "true");
    if (options.send_initial_events) {
        pairs.add("sendInitialEvents", "true");
        // The API server requires this match whenever sendInitialEvents is set.
        pairs.add("resourceVersionMatch", "NotOlderThan");
    }
    pairs.add("resourceVersion", resource_version);
    return HttpRequest{"GET", pairs.target(collection_path), {}, {}};
}

std::expected<HttpRequest, ClusterError> patch_request(std::string_view collection_path, std::string_view name,
                                                       const PatchOptions& options, PatchKind kind,
                                                       const boost::json::value& document) {
    // Tested on its own because an empty name would leave a path that ends in the collection's
    // slash and names no object.
    if (name.empty()) return std::unexpected(validation_failure(empty_name_message));
    if (auto checked = check_path_segment(name); !checked) return std::unexpected(checked.error());
    // Counts bytes before encoding, not characters: 128 pass and 129 fail, and a name with
    // multi-byte characters reaches the bound sooner.
    if (options.field_manager && options.field_manager->size() > max_field_manager_bytes) {
        return std::unexpected(validation_failure("Failed to validate field manager: longer than 128 bytes"));
    }
    // Force takes over fields owned by another manager, a notion that exists only for server-side
    // apply.
    if (options.force && kind != PatchKind::Apply) {
        return std::unexpected(validation_failure("Force is only supported with apply patches"));
    }
    QueryPairs pairs;
    if (options.dry_run) pairs.add("dryRun", "All");
    if (options.force) pairs.add("force", "true");
    if (options.field_manager) pairs.add("fieldManager", *options.field_manager);
    if (options.field_validation) pairs.add("fieldValidation", field_validation_text(*options.field_validation));
    std::string object_path = std::string(collection_path) + "/" + std::string(name);
    // The document is serialized only after every check has passed, so a refused patch costs no
    // serialization.
    HttpRequest request{"PATCH", pairs.target(object_path), {}, boost::json::serialize(document)};
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("Content-Type", std::string(content_type(kind)));
    return request;
}

}  // namespace cluster::detail
