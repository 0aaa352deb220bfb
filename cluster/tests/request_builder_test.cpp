/*
 * Pins down the exact text of Kubernetes API requests: query strings, headers, bodies, and the
 * errors for refused input. The builders return plain values that are compared as strings, so no
 * connection is needed. Query values go through the form encoder, while names in the path are
 * checked and refused instead of escaped. Option errors and path errors share the BuildRequest
 * kind and differ in the second part of their message.
 */
#include "request_builder.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace cluster::detail {
namespace {

// Collection paths have no trailing slash or question mark; the expected targets below add "?" for
// a query on the collection and "/name?" for one object.
constexpr std::string_view nodeos_path = "/apis/upgrade.nodeos.dev/v1/nodeoss";
constexpr std::string_view instances_path = "/apis/upgrade.nodeos.dev/v1/namespaces/prod/nodeinstances";

TEST(FormEncode, follows_the_whatwg_form_serializer) {
    // A space becomes "+" and "~" becomes "%7E", although a URI path would want "%20" and allows
    // "~" as it is. This encoding therefore suits query values and not path segments.
    struct Row {
        std::string_view name, input, expected;
    } rows[] = {
        {"kept characters", "aZ09*-._", "aZ09*-._"},
        {"space and ampersand", "a b&c", "a+b%26c"},
        {"tilde is escaped", "~", "%7E"},
        {"reserved characters", "=/?#+,", "%3D%2F%3F%23%2B%2C"},
        {"utf-8 bytes in upper-case hex", "\xc3\xa9", "%C3%A9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(form_encode(row.input), row.expected);
    }
}

TEST(ListRequest, keys_come_in_their_fixed_order_and_obey_the_version_rules) {
    // Some options cancel others. A continue token drops both the version and its match rule, and
    // version "0" is dropped once a limit is set: limit 10 with version "0" gives just "limit=10",
    // while "0" alone gives "resourceVersion=0". Designated initializers must follow the order in
    // which ListOptions declares its fields.
    struct Row {
        std::string_view name;
        ListOptions options;
        std::string_view query;
    } rows[] = {
        {"no options leaves a bare question mark", {}, ""},
        {"first page of the loop", {.limit = 500}, "limit=500"},
        {"next page of the loop", {.limit = 500, .continue_token = "tok=1"}, "limit=500&continue=tok%3D1"},
        {"selectors before limit",
         {.field_selector = "metadata.name=a b", .label_selector = "x&y", .limit = 5},
         "fieldSelector=metadata.name%3Da+b&labelSelector=x%26y&limit=5"},
        {"continue suppresses resourceVersion",
         {.continue_token = "c", .resource_version = "7", .version_match = VersionMatch::NotOlderThan},
         "continue=c"},
        {"resourceVersion 0 with a limit is dropped", {.limit = 10, .resource_version = "0"}, "limit=10"},
        {"resourceVersion 0 without a limit is sent", {.resource_version = "0"}, "resourceVersion=0"},
        {"version match follows resourceVersion",
         {.resource_version = "12", .version_match = VersionMatch::Exact},
         "resourceVersion=12&resourceVersionMatch=Exact"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = list_request(nodeos_path, row.options);
        // Ends the test before the dereferences below, which are undefined for an expected that
        // holds an error.
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->method, "GET");
        EXPECT_EQ(request->target, std::string(nodeos_path) + "?" + std::string(row.query));
        EXPECT_TRUE(request->headers.empty());
        EXPECT_TRUE(request->body.empty());
    }
}

TEST(WatchRequest, carries_the_loop_form_and_the_default_timeout) {
    // No timeout is given here, so the 290 seconds in the target come from the default in the
    // options.
    auto loop_form = watch_request(nodeos_path, {.bookmarks = true}, "4711");
    ASSERT_TRUE(loop_form.has_value());
    EXPECT_EQ(loop_form->target, std::string(nodeos_path) +
                                     "?watch=true&timeoutSeconds=290&allowWatchBookmarks=true&resourceVersion=4711");

    // send_initial_events brings resourceVersionMatch=NotOlderThan with it, though the caller
    // names no match rule. The empty version is still written, as a trailing "resourceVersion=",
    // whereas a list leaves out a version that was not set.
    auto everything = watch_request(
        nodeos_path,
        {.timeout_seconds = 10, .field_selector = "f", .label_selector = "l", .bookmarks = true, .send_initial_events = true},
        "");
    ASSERT_TRUE(everything.has_value());
    EXPECT_EQ(everything->target,
              std::string(nodeos_path) + "?watch=true&timeoutSeconds=10&fieldSelector=f&labelSelector=l"
                                         "&allowWatchBookmarks=true&sendInitialEvents=true"
                                         "&resourceVersionMatch=NotOlderThan&resourceVersion=");
}

TEST(PatchRequest, merge_patch_of_one_node_has_its_headers_and_compact_body) {
    // The spaces in this text give the body check its point: the builder serializes the parsed
    // value again, without whitespace and with the keys in their original order.
    auto document = boost::json::parse(R"({"spec": {"status": "updating", "upversion": "8.2", "upcount": 0}})");
    auto request = patch_request(instances_path, "node-1", {}, PatchKind::Merge, document);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method, "PATCH");
    EXPECT_EQ(request->target, std::string(instances_path) + "/node-1?");
    ASSERT_EQ(request->headers.size(), 2u);
    EXPECT_EQ(request->headers[0], (std::pair<std::string, std::string>{"Accept", "application/json"}));
    EXPECT_EQ(request->headers[1], (std::pair<std::string, std::string>{"Content-Type", "application/merge-patch+json"}));
    EXPECT_EQ(request->body, R"({"spec":{"status":"updating","upversion":"8.2","upcount":0}})");

    // force is accepted because the kind is Apply; the Validation test shows the same flag refused
    // for Merge. dry_run turns into the value "All", not "true".
    auto with_options = patch_request(instances_path, "n", {.dry_run = true, .force = true, .field_manager = "me",
                                                             .field_validation = FieldValidation::Warn},
                                      PatchKind::Apply, document);
    ASSERT_TRUE(with_options.has_value());
    EXPECT_EQ(with_options->target,
              std::string(instances_path) + "/n?dryRun=All&force=true&fieldManager=me&fieldValidation=Warn");
    // The content type follows the patch kind and not the document, which is the same JSON value
    // as before. JSON is readable as YAML, so the label still fits.
    EXPECT_EQ(with_options->headers[1].second, "application/apply-patch+yaml");
}

TEST(Validation, bad_options_fail_before_sending_with_the_build_kind) {
    boost::json::value document = boost::json::object{};
    // The list, watch and patch builders return the same expected type, so their failures fit into
    // one table. The empty name has to stay first, because the check after the loop reads
    // failures[0].
    std::vector<std::pair<std::string, std::expected<HttpRequest, ClusterError>>> failures;
    failures.emplace_back("empty name", patch_request(instances_path, "", {}, PatchKind::Merge, document));
    failures.emplace_back("force without apply", patch_request(instances_path, "n", {.force = true}, PatchKind::Merge, document));
    failures.emplace_back("long field manager", patch_request(instances_path, "n", {.field_manager = std::string(129, 'm')},
                                                               PatchKind::Merge, document));
    // A match rule needs a version to apply to, and Exact is refused for version "0" as well. The
    // accepted form is in the ListRequest table: version "12" with Exact.
    failures.emplace_back("match without version", list_request(nodeos_path, {.version_match = VersionMatch::Exact}));
    failures.emplace_back("exact match on 0", list_request(nodeos_path, {.resource_version = "0",
                                                                         .version_match = VersionMatch::Exact}));
    failures.emplace_back("timeout above 294", watch_request(nodeos_path, {.timeout_seconds = 295}, "1"));
    // The missing bookmarks are what is refused here; the WatchRequest test sets both flags and
    // gets its request.
    failures.emplace_back("initial events without bookmarks", watch_request(nodeos_path, {.send_initial_events = true}, "1"));
    for (const auto& [name, result] : failures) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ClusterError::Kind::BuildRequest);
        // The second part, "failed to validate request", marks a refused option. A bad path
        // segment reads "failed to build request" there instead.
        EXPECT_TRUE(result.error().display().starts_with("Failed to build request: failed to validate request: "));
    }
    EXPECT_EQ(failures[0].second.error().display(),
              "Failed to build request: failed to validate request: A non-empty name is required");
}

TEST(PathSegment, names_that_are_not_plain_path_segments_are_refused) {
    // Accepted segments enter the path as they are, so characters that would change its shape are
    // refused: "a/b" would add a level, "a?b" would start the query, and ".." would climb one
    // level. A percent sign needs two hex digits after it, so "%41" passes and "%zz" does not.
    struct Row {
        std::string_view segment;
        bool accepted;
    } rows[] = {
        {"node-1", true},         {"a.b_c~d", true},      {"a:b@c", true},   {"%41", true},
        {"has space", false},     {"a/b", false},         {"a?b", false},    {"a#b", false},
        {".", false},             {"..", false},          {"%zz", false},    {"\xc3\xa9", false},
        {"quote\"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.segment));
        auto checked = check_path_segment(row.segment);
        EXPECT_EQ(checked.has_value(), row.accepted);
        // The expectation above does not stop the loop when it fails, so the error is read only if
        // there is one.
        if (!checked) {
            EXPECT_EQ(checked.error().kind(), ClusterError::Kind::BuildRequest);
            EXPECT_TRUE(checked.error().display().starts_with("Failed to build request: failed to build request: "));
        }
    }
    // Goes through a full builder to show that patch_request applies the segment check to the name
    // and passes its error on.
    auto spaced = patch_request(instances_path, "a b", {}, PatchKind::Merge, boost::json::object{});
    ASSERT_FALSE(spaced.has_value());
    EXPECT_EQ(spaced.error().display(), "Failed to build request: failed to build request: invalid uri character");
}

}  // namespace
}  // namespace cluster::detail
