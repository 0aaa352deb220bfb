// The test server against what a real API server answers, one row per behaviour: a request (after
// the writes that set the scene) and the answer's status, content type, headers, body fragments
// and values at JSON pointers, or what shows only on the connection (how a stream is chunked, when
// an idle connection is closed). Each row runs against a fresh server over TLS, started with the
// row's options (emulated version, an installed definition other than the shipped one, the
// namespaces that exist).
#include "test_support.hpp"
#include "testcluster/test_cluster.hpp"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testcluster {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Marks a JSON pointer that must lead nowhere.
constexpr std::string_view absent = "<absent>";

struct Call {
    std::string method;
    std::string target;
    std::string body{};
    std::string content_type = "application/json";
    HeaderList headers{};
};

// What a GET shows on its connection, read as the bytes arrive.
struct Wire {
    std::size_t lines = 0;   // the first lines of the body (watch events)...
    std::size_t chunks = 0;  // ...came in this many chunks
    // After the whole answer the kept-alive connection is closed once it has sat idle this long,
    // and not before.
    std::optional<std::chrono::milliseconds> closed_when_idle{};
};

struct Row {
    std::string name;
    std::vector<std::string> server_args;
    std::vector<Call> before;  // each must succeed
    Call call;
    unsigned status;
    std::string content_type = "application/json";  // prefix; empty: not checked
    std::vector<std::pair<std::string, std::string>> values{};  // JSON pointer -> text (strings unquoted) or `absent`
    std::vector<std::string> fragments{};                        // raw body text
    HeaderList headers{};                                         // each present with exactly this value
    std::vector<std::string> headers_absent{};
    std::optional<Wire> wire{};  // read on the connection instead of as a whole answer (GET only)
};

const std::string nos_prod = collection_path("nodeoss", "prod");
const std::string ni_prod = collection_path("nodeinstances", "prod");
const std::string web = object_path("nodeoss", "prod", "web");
const std::string n1 = object_path("nodeinstances", "prod", "n1");

// An object's text with one spec member replaced (or removed: `value` empty).
std::string with_spec_member(const std::string& object_json, std::string_view field, std::string_view value) {
    auto object = parse(object_json);
    auto& spec = object.at("spec").as_object();
    if (value.empty())
        spec.erase(field);
    else
        spec[field] = parse(value);
    return boost::json::serialize(object);
}

// A NodeOS "web" or NodeInstance "n1" with one spec member replaced or removed.
std::string web_with(std::string_view field, std::string_view value) {
    return with_spec_member(nodeos_json("web"), field, value);
}

std::string n1_with(std::string_view field, std::string_view value) {
    return with_spec_member(node_json("n1"), field, value);
}

std::string web_with_metadata(std::string_view member) {
    auto object = parse(nodeos_json("web"));
    auto extra = parse("{" + std::string(member) + "}");
    for (const auto& [key, value] : extra.as_object()) object.at("metadata").as_object()[key] = value;
    return boost::json::serialize(object);
}

std::string with_member(std::string json, std::string_view member) {
    json.pop_back();  // the closing brace of the object
    return json + "," + std::string(member) + "}";
}

Call create_web() { return {"POST", nos_prod, nodeos_json("web")}; }
Call create_n1() { return {"POST", ni_prod, node_json("n1")}; }
Call merge(std::string target, std::string body, HeaderList headers = {}) {
    return {"PATCH", std::move(target), std::move(body), "application/merge-patch+json", std::move(headers)};
}

const HeaderList kubectl_agent{{"User-Agent", "kubectl/v1.32.0 (linux/amd64) kubernetes/0000000"}};
const HeaderList operator_agent{{"User-Agent", "nodeos-operator/0.1.0 (linux/amd64)"}};
const std::string over_int32 = "2147483648";
const std::string above_maximum =
    "Invalid value: 2147483648: spec.concurrent in body should be less than or equal to 2147483647";
const std::string not_int32 = R"(Invalid value: 2147483648: spec.concurrent in body must be of type int32: "2147483648")";

// A continue token as the server writes it (unpadded base64url of its JSON): the rows below name
// the revision a page was read at and the last key it held.
std::string continue_token(std::int64_t revision, std::string_view last_name) {
    std::string text = boost::json::serialize(boost::json::object{
        {"v", "meta.k8s.io/v1"}, {"rv", revision}, {"start", "prod/" + std::string(last_name) + std::string(1, '\0')}});
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += 3) {
        std::uint32_t group = static_cast<unsigned char>(text[at]) << 16;
        if (at + 1 < text.size()) group |= static_cast<unsigned char>(text[at + 1]) << 8;
        if (at + 2 < text.size()) group |= static_cast<unsigned char>(text[at + 2]);
        std::size_t characters = std::min<std::size_t>(4, text.size() - at + 1);
        for (std::size_t i = 0; i < characters; ++i) out += alphabet[(group >> (18 - 6 * i)) & 63];
    }
    return out;
}

Call create_nodeos(std::string_view name) { return {"POST", nos_prod, nodeos_json(name)}; }
Call add_fault(std::string rule) { return {"POST", "/testcluster/faults", std::move(rule)}; }
const Call compact{"POST", "/testcluster/compact"};
const std::string continue_compacted =
    "The provided continue parameter is too old to display a consistent list result. You can start a new list "
    "without the continue parameter, or use the continue token in this response to retrieve the remainder of the "
    "results. Continuing with the provided token results in an inconsistent list - objects that were created, "
    "modified, or deleted between the time the first chunk was returned and now may show up in the list.";

std::vector<Row> rows() {
    const std::string without_bounds = crd_file(CrdVariant::NodeOSWithoutBounds);
    return {
        // Writes: server-set metadata and managedFields.
        {"create: generation 1, managedFields of the User-Agent's program", {}, {},
         {"POST", nos_prod, nodeos_json("web"), "application/json", kubectl_agent}, 201, "application/json",
         {{"/metadata/generation", "1"},
          {"/metadata/managedFields/0/manager", "kubectl"},
          {"/metadata/managedFields/0/operation", "Update"},
          {"/metadata/managedFields/0/apiVersion", "upgrade.nodeos.dev/v1"},
          {"/metadata/managedFields/0/fieldsType", "FieldsV1"},
          {"/metadata/managedFields/0/fieldsV1/f:spec/f:concurrent", "{}"},
          {"/metadata/managedFields/0/fieldsV1/f:metadata/f:labels/.", "{}"},
          {"/metadata/managedFields/0/subresource", std::string(absent)}}},
        {"the fieldManager query names the manager before the User-Agent", {}, {},
         {"POST", nos_prod + "?fieldManager=rollout-tool", nodeos_json("web"), "application/json", kubectl_agent}, 201,
         "application/json", {{"/metadata/managedFields/0/manager", "rollout-tool"}}},
        {"a request without User-Agent is recorded under an empty manager", {}, {}, create_web(), 201,
         "application/json", {{"/metadata/managedFields/0/manager", ""}}},
        {"a patch takes over the fields it sets from their earlier manager", {}, {create_n1()},
         merge(n1, R"({"spec":{"status":"updating"}})", operator_agent), 200, "application/json",
         {{"/metadata/managedFields/1/manager", "nodeos-operator"},
          {"/metadata/managedFields/1/fieldsV1", R"({"f:spec":{"f:status":{}}})"},
          {"/metadata/managedFields/0/fieldsV1/f:spec/f:status", std::string(absent)},
          {"/metadata/managedFields/0/fieldsV1/f:spec/f:hostname", "{}"}}},
        {"list items carry managedFields", {}, {create_n1()}, {"GET", ni_prod}, 200, "application/json",
         {{"/items/0/metadata/managedFields/0/operation", "Update"}}},

        // Structural-schema validation: every cause in one 422 of the real shape.
        {"a missing required field", {}, {}, {"POST", ni_prod, n1_with("upcount", "")}, 422, "application/json",
         {{"/reason", "Invalid"},
          {"/code", "422"},
          {"/message", R"(NodeInstance.upgrade.nodeos.dev "n1" is invalid: spec.upcount: Required value)"},
          {"/details/name", "n1"},
          {"/details/group", "upgrade.nodeos.dev"},
          {"/details/kind", "NodeInstance"},
          {"/details/causes/0/reason", "FieldValueRequired"},
          {"/details/causes/0/field", "spec.upcount"},
          {"/details/causes/0/message", "Required value"}}},
        {"a wrong type names the JSON type, not the value", {}, {}, {"POST", ni_prod, n1_with("upcount", R"("three")")},
         422, "application/json",
         {{"/message", R"(NodeInstance.upgrade.nodeos.dev "n1" is invalid: spec.upcount: Invalid value: "string": )"
                       R"(spec.upcount in body must be of type integer: "string")"},
          {"/details/causes/0/reason", "FieldValueTypeInvalid"}}},
        {"several faults are aggregated in brackets, each a cause", {}, {},
         {"POST", ni_prod, R"({"metadata":{"name":"n1"},"spec":{"status":"idle","upversion":"1","version":"1","upcount":2.5}})"},
         422, "application/json",
         {{"/message", R"(NodeInstance.upgrade.nodeos.dev "n1" is invalid: [spec.hostname: Required value, )"
                       R"(spec.upcount: Invalid value: "number": spec.upcount in body must be of type integer: "number"])"},
          {"/details/causes/1/field", "spec.upcount"}}},
        {"a null in a field that is not nullable is dropped, then found missing", {}, {},
         {"POST", ni_prod, n1_with("upcount", "null")}, 422, "application/json",
         {{"/details/causes/0/reason", "FieldValueRequired"}, {"/details/causes/0/field", "spec.upcount"}}},
        {"a whole-valued float passes an integer type and is stored as an integer", {}, {},
         {"POST", nos_prod, web_with("concurrent", "3.0")}, 201, "application/json", {{"/spec/concurrent", "3"}}},
        {"maximum holds on 1.35", {}, {}, {"POST", nos_prod, web_with("concurrent", over_int32)}, 422,
         "application/json",
         {{"/message", R"(NodeOS.upgrade.nodeos.dev "web" is invalid: spec.concurrent: )" + above_maximum},
          {"/details/causes/0/reason", "FieldValueInvalid"}}},
        {"minimum holds on 1.35", {}, {}, {"POST", nos_prod, web_with("concurrent", "-2147483649")}, 422,
         "application/json",
         {{"/details/causes/0/message",
           "Invalid value: -2147483649: spec.concurrent in body should be greater than or equal to -2147483648"}}},
        {"1.36 also range-checks format int32", {"--emulate", "1.36"}, {},
         {"POST", nos_prod, web_with("concurrent", over_int32)}, 422, "application/json",
         {{"/message", R"(NodeOS.upgrade.nodeos.dev "web" is invalid: [spec.concurrent: )" + above_maximum +
                           ", spec.concurrent: " + not_int32 + "]"},
          {"/details/causes/1/reason", "FieldValueTypeInvalid"}}},
        {"1.35 stores an int32 out of range when the definition has no bounds", {"--crd", without_bounds}, {},
         {"POST", nos_prod, web_with("concurrent", over_int32)}, 201, "application/json",
         {{"/spec/concurrent", over_int32}}},
        {"1.36 refuses it by the format alone", {"--emulate", "1.36", "--crd", without_bounds}, {},
         {"POST", nos_prod, web_with("concurrent", over_int32)}, 422, "application/json",
         {{"/message", R"(NodeOS.upgrade.nodeos.dev "web" is invalid: spec.concurrent: )" + not_int32}}},
        {"the bounds apply to patches too", {}, {create_web()}, merge(web, R"({"spec":{"concurrent":2147483648}})"),
         422, "application/json", {{"/details/causes/0/field", "spec.concurrent"}}},

        // Unknown fields: pruned, and reported as fieldValidation asks.
        {"unknown fields are pruned with one Warning each by default", {}, {},
         {"POST", nos_prod, with_member(web_with("x", "1"), R"("extra":true)")}, 201, "application/json",
         {{"/spec/x", std::string(absent)}, {"/extra", std::string(absent)}},
         {},
         {{"Warning", R"(299 - "unknown field \"spec.x\"")"}, {"Warning", R"(299 - "unknown field \"extra\"")"}}},
        {"unknown metadata fields are pruned too", {}, {}, {"POST", nos_prod, web_with_metadata(R"("foo":1)")},
         201, "application/json", {{"/metadata/foo", std::string(absent)}}, {},
         {{"Warning", R"(299 - "unknown field \"metadata.foo\"")"}}},
        {"fieldValidation=Ignore prunes silently", {}, {},
         {"POST", nos_prod + "?fieldValidation=Ignore", web_with("x", "1")}, 201, "application/json",
         {{"/spec/x", std::string(absent)}}, {}, {}, {"Warning"}},
        {"fieldValidation=Strict refuses a create", {}, {},
         {"POST", nos_prod + "?fieldValidation=Strict", web_with("x", "1")}, 422, "application/json",
         {{"/reason", "Invalid"},
          {"/message", R"(NodeOS.upgrade.nodeos.dev "web" is invalid: strict decoding error: unknown field "spec.x")"}}},
        {"fieldValidation=Strict refuses a patch as a strict decoding error", {}, {create_web()},
         merge(web + "?fieldValidation=Strict", R"({"spec":{"x":1}})"), 422, "application/json",
         {{"/reason", "Invalid"}, {"/details/causes/0/field", "patch"}},
         {R"(strict decoding error: unknown field \"spec.x\")"}},
        {"an unknown fieldValidation value is refused", {}, {},
         {"POST", nos_prod + "?fieldValidation=Loud", nodeos_json("web")}, 400, "application/json",
         {{"/reason", "BadRequest"}}},

        // The status subresource.
        {"create drops .status", {}, {}, {"POST", ni_prod, with_member(node_json("n1"), R"("status":{"phase":"x"})")},
         201, "application/json", {{"/status", std::string(absent)}}},
        {"a main-resource patch keeps the stored .status; a spec change moves generation", {},
         {create_n1(), merge(n1 + "/status", R"({"status":{"phase":"Ready"}})")},
         merge(n1, R"({"spec":{"status":"updating"},"status":{"phase":"Gone"}})"), 200, "application/json",
         {{"/status/phase", "Ready"}, {"/spec/status", "updating"}, {"/metadata/generation", "2"}}},
        {"a status write changes only .status and not generation", {}, {create_n1()},
         merge(n1 + "/status", R"({"spec":{"status":"updating"},"status":{"phase":"Ready"}})", operator_agent), 200,
         "application/json",
         {{"/spec/status", "idle"},
          {"/status/phase", "Ready"},
          {"/metadata/generation", "1"},
          {"/metadata/managedFields/1/subresource", "status"},
          {"/metadata/managedFields/1/fieldsV1", R"({"f:status":{".":{},"f:phase":{}}})"}}},
        {"a null is kept where the schema says nullable", {}, {create_n1()},
         {"PATCH", n1 + "/status", R"([{"op":"add","path":"/status","value":{"phase":null}}])",
          "application/json-patch+json"},
         200, "application/json", {{"/status/phase", "null"}}},
        {"a metadata-only change keeps generation", {}, {create_n1()}, merge(n1, R"({"metadata":{"labels":{"a":"b"}}})"),
         200, "application/json", {{"/metadata/labels/a", "b"}, {"/metadata/generation", "1"}}},
        {"GET of the status subresource is the whole object", {}, {create_n1()}, {"GET", n1 + "/status"}, 200,
         "application/json", {{"/kind", "NodeInstance"}, {"/spec/hostname", "n1"}}},
        {"the status subresource takes no DELETE", {}, {create_n1()}, {"DELETE", n1 + "/status"}, 405,
         "application/json", {{"/reason", "MethodNotAllowed"}}},

        // DELETE.
        {"DELETE answers a Success Status with details, not the object", {}, {create_web()}, {"DELETE", web}, 200,
         "application/json",
         {{"/kind", "Status"},
          {"/apiVersion", "v1"},
          {"/status", "Success"},
          {"/details/name", "web"},
          {"/details/group", "upgrade.nodeos.dev"},
          {"/details/kind", "nodeoss"},
          {"/spec", std::string(absent)}},
         {R"("uid":")"}},

        // protocol rows
        // Answers that are not a Status.
        {"a path of no served resource is the plain-text 404 page", {}, {},
         {"GET", collection_path("widgets", "prod")}, 404, "text/plain; charset=utf-8", {}, {"404 page not found\n"},
         {{"X-Content-Type-Options", "nosniff"}}},
        {"so is a group the server does not serve", {}, {}, {"GET", "/apis/example.com/v1/things"}, 404,
         "text/plain; charset=utf-8", {}, {"404 page not found\n"}},
        {"flow control refuses in plain text with Retry-After", {},
         {add_fault(R"({"action":"throttle","path":"/apis/"})")}, {"GET", nos_prod}, 429,
         "text/plain; charset=utf-8", {}, {"Too many requests, please try again later.\n"},
         {{"Retry-After", "1"}, {"X-Content-Type-Options", "nosniff"}}},
        {"a storage-level 429 is a Status naming the wait", {},
         {add_fault(R"({"path":"/apis/","status":429,"reason":"TooManyRequests","message":"Too many requests: )"
                    R"(storage is busy","retry_after_seconds":2})")},
         {"GET", nos_prod}, 429, "application/json",
         {{"/reason", "TooManyRequests"}, {"/code", "429"}, {"/details/retryAfterSeconds", "2"}}, {},
         {{"Retry-After", "2"}}},

        // Lists and paging.
        {"the only page carries an empty continue and no remainingItemCount", {}, {create_web()}, {"GET", nos_prod},
         200, "application/json", {{"/metadata/continue", ""}, {"/metadata/remainingItemCount", std::string(absent)}}},
        {"a page with more carries a token of its revision and remainingItemCount", {},
         {create_nodeos("a"), create_nodeos("b"), create_nodeos("c")}, {"GET", nos_prod + "?limit=1"}, 200,
         "application/json",
         {{"/metadata/continue", continue_token(3, "a")}, {"/metadata/remainingItemCount", "2"}}},
        {"a selector leaves remainingItemCount out", {}, {create_nodeos("a"), create_nodeos("b")},
         {"GET", nos_prod + "?limit=1&labelSelector=x!%3Dy"}, 200, "application/json",
         {{"/metadata/continue", continue_token(2, "a")}, {"/metadata/remainingItemCount", std::string(absent)}}},
        {"a later page is read at the first page's revision and reports it", {},
         {create_nodeos("a"), create_nodeos("b"), create_nodeos("c"), {"DELETE", object_path("nodeoss", "prod", "b")},
          create_nodeos("d"), merge(object_path("nodeoss", "prod", "c"), R"({"spec":{"concurrent":9}})")},
         {"GET", nos_prod + "?limit=10&continue=" + continue_token(3, "a")}, 200, "application/json",
         {{"/metadata/resourceVersion", "3"},
          {"/metadata/continue", ""},
          {"/items/0/metadata/name", "b"},
          {"/items/1/metadata/name", "c"},
          {"/items/1/spec/concurrent", "2"},
          {"/items/2", std::string(absent)}}},
        {"a compacted continue token: 410 with a token that goes on from the current state", {},
         {create_nodeos("a"), create_nodeos("b"), merge(object_path("nodeoss", "prod", "a"), R"({"spec":{"concurrent":9}})"),
          compact},
         {"GET", nos_prod + "?limit=1&continue=" + continue_token(1, "a")}, 410, "application/json",
         {{"/reason", "Expired"},
          {"/code", "410"},
          {"/message", continue_compacted},
          {"/metadata/continue", continue_token(-1, "a")}}},
        {"that token lists the rest at the current revision", {},
         {create_nodeos("a"), create_nodeos("b"), create_nodeos("c"), compact},
         {"GET", nos_prod + "?limit=1&continue=" + continue_token(-1, "a")}, 200, "application/json",
         {{"/items/0/metadata/name", "b"},
          {"/metadata/resourceVersion", "3"},
          {"/metadata/continue", continue_token(3, "b")}}},
        {"a list at a resourceVersion older than kept", {}, {create_nodeos("a"), create_nodeos("b"), compact},
         {"GET", nos_prod + "?resourceVersion=1&resourceVersionMatch=Exact"}, 410, "application/json",
         {{"/reason", "Expired"}, {"/message", "The resourceVersion for the provided list is too old."}}},
        {"a paged list at a resourceVersion is an exact read", {},
         {create_nodeos("a"), create_nodeos("b"), {"DELETE", object_path("nodeoss", "prod", "a")}},
         {"GET", nos_prod + "?limit=5&resourceVersion=2"}, 200, "application/json",
         {{"/metadata/resourceVersion", "2"}, {"/items/0/metadata/name", "a"}, {"/items/1/metadata/name", "b"}}},
        {"a malformed continue token", {}, {}, {"GET", nos_prod + "?continue=@@@"}, 400, "application/json",
         {{"/reason", "BadRequest"},
          {"/message", "invalid continue token: continue key is not valid: illegal base64 data at input byte 0"}}},
        {"a continue token with a resourceVersion", {}, {create_nodeos("a")},
         {"GET", nos_prod + "?continue=" + continue_token(1, "a") + "&resourceVersion=1"}, 400, "application/json",
         {{"/reason", "BadRequest"}, {"/message", "specifying resource version is not allowed when using continue"}}},

        // Watches (read whole: the watch ends at its timeout).
        {"a bookmark comes two seconds before the deadline and holds only the resourceVersion", {},
         {create_nodeos("a")},
         {"GET", nos_prod + "?watch=true&allowWatchBookmarks=true&timeoutSeconds=1&resourceVersion=1"}, 200,
         "application/json", {},
         {R"({"type":"BOOKMARK","object":{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeOS",)"
          R"("metadata":{"resourceVersion":"1"}}})"
          "\n"}},
        {"events that queue share a chunk", {}, {create_nodeos("a"), create_nodeos("b")},
         {"GET", nos_prod + "?watch=true"}, 200, "", {}, {}, {}, {}, Wire{.lines = 2, .chunks = 1}},

        // Namespaces (here only where the server is told which exist).
        {"creating in a namespace that does not exist", {"--namespaces", "default,prod"}, {},
         {"POST", collection_path("nodeoss", "staging"), nodeos_json("web")}, 404, "application/json",
         {{"/reason", "NotFound"},
          {"/message", R"(namespaces "staging" not found)"},
          {"/details/name", "staging"},
          {"/details/kind", "namespaces"},
          {"/details/group", std::string(absent)}}},
        {"a list of a namespace that does not exist is empty", {"--namespaces", "default,prod"}, {},
         {"GET", collection_path("nodeoss", "staging")}, 200, "application/json",
         {{"/items", "[]"}, {"/metadata/continue", ""}}},

        // Connections (the real server waits 90 s; the row asks for 1 s).
        {"an idle keep-alive connection is closed at the idle timeout", {"--idle-timeout-seconds", "1"}, {},
         {"GET", nos_prod}, 200, "", {}, {}, {}, {}, Wire{.closed_when_idle = 1s}},
    };
}

bool header_present(const HeaderList& headers, const std::string& name, const std::string* value) {
    for (const auto& [key, text] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0 && (!value || text == *value)) return true;
    return false;
}

std::string value_text(const boost::json::value& document, const std::string& pointer) {
    boost::system::error_code error;
    const boost::json::value* found = document.find_pointer(pointer, error);
    if (!found) return std::string(absent);
    return found->is_string() ? std::string(found->as_string()) : boost::json::serialize(*found);
}

void check(const Row& row, const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, row.status) << answer.body;
    if (!row.content_type.empty()) {
        EXPECT_TRUE(answer.content_type.starts_with(row.content_type)) << answer.content_type;
    }
    for (const std::string& fragment : row.fragments)
        EXPECT_NE(answer.body.find(fragment), std::string::npos) << fragment << "\n" << answer.body;
    for (const auto& [name, value] : row.headers) EXPECT_TRUE(header_present(answer.headers, name, &value)) << name << ": " << value;
    for (const std::string& name : row.headers_absent) EXPECT_FALSE(header_present(answer.headers, name, nullptr)) << name;
    if (row.values.empty()) return;
    boost::system::error_code error;
    boost::json::value document = boost::json::parse(answer.body, error);
    ASSERT_FALSE(error) << answer.body;
    for (const auto& [pointer, expected] : row.values) EXPECT_EQ(value_text(document, pointer), expected) << pointer;
}

void check_wire(const Row& row, TestCluster& cluster) {
    const Wire& wire = *row.wire;
    WatchConnection stream = cluster.watch(row.call.target);
    for (std::size_t line = 0; line < std::max<std::size_t>(wire.lines, 1); ++line)
        ASSERT_TRUE(stream.next_line()) << "line " << line << ": " << stream.end_reason();
    EXPECT_EQ(stream.status(), row.status);
    if (wire.lines > 0) {
        EXPECT_EQ(stream.chunks_received(), wire.chunks);
    }
    if (!wire.closed_when_idle) return;
    ASSERT_TRUE(stream.ended()) << "the answer is not complete";
    // Connections the server holds: the idle one and the one asking.
    EXPECT_EQ(cluster.stats().open_connections, 2u) << "closed before it sat idle";
    std::this_thread::sleep_for(*wire.closed_when_idle + 700ms);
    EXPECT_EQ(cluster.stats().open_connections, 1u) << "still open after the idle timeout";
}

TEST(Conformance, every_behaviour_answers_as_the_real_server) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        auto cluster = TestCluster::start({.extra_args = row.server_args});
        for (const Call& step : row.before) {
            HttpAnswer done = cluster.request(step.method, step.target, step.body, step.content_type, step.headers);
            ASSERT_LT(done.status, 300u) << step.method << " " << step.target << ": " << done.body;
        }
        const Call& call = row.call;
        if (row.wire) {
            check_wire(row, cluster);
            continue;
        }
        check(row, cluster.request(call.method, call.target, call.body, call.content_type, call.headers));
    }
}

}  // namespace
}  // namespace testcluster
