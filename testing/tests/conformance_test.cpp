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

// One request of a row. Rows and helpers fill it by position, as in {"GET", nos_prod}, and the
// first four members are all strings, so changing their order would still compile and send texts
// in the wrong places. A new member belongs at the end, with a default.
struct Call {
    std::string method;
    // Path and query as the row writes them. The rows write the equals sign inside a selector as
    // %3D, as in fieldSelector=spec.nodeName%3Dnode-1, to keep it apart from the one that
    // separates the parameter from its value.
    std::string target;
    // Left empty by the GET and DELETE calls and by the compaction call.
    std::string body{};
    // The default fits creates and replacements. A patch has to name its own type, because the
    // server chooses the kind of patch by it; merge and strategic do so, and the JSON Patch row
    // writes it out.
    std::string content_type = "application/json";
    // Extra headers. The default sends no User-Agent, and the row about the empty manager depends
    // on that.
    HeaderList headers{};
};

// What a GET shows on its connection, read as the bytes arrive.
struct Wire {
    // With 0, check_wire still reads one line but does not compare the chunks.
    std::size_t lines = 0;   // the first lines of the body (watch events)...
    std::size_t chunks = 0;  // ...came in this many chunks
    // After the whole answer the kept-alive connection is closed once it has sat idle this long,
    // and not before.
    std::optional<std::chrono::milliseconds> closed_when_idle{};
};

// One behaviour: the server's options, the writes that set the scene, the call under test and what
// its answer must show. Rows are filled by position and stop at the last member they need; one
// that needs a late member writes empty braces for those it skips, as the fieldValidation=Ignore
// row does for fragments and headers to reach headers_absent. A member put in the middle would
// shift what such rows say, so new ones go last.
struct Row {
    // Attached to each failure by SCOPED_TRACE. A name that starts with dots or with "so is" reads
    // on from the row above it, but the two share no server.
    std::string name;
    // Command-line options for the server, passed on as extra_args. Options with a value take two
    // entries, as in "--emulate", "1.36".
    std::vector<std::string> server_args;
    // Sent in this order. On a fresh server the writes number the resource versions 1, 2, 3, so a
    // step added to a row shifts the versions, continue tokens and managedFields indexes its
    // values expect. A patch that changes nothing does not count: the second cordon of node-1
    // leaves version 2.
    std::vector<Call> before;  // each must succeed
    // The call whose answer is judged. It may fail on purpose, unlike the calls before it, and its
    // status is compared exactly.
    Call call;
    // Has no default, so a row must give it. A create answers 201 and not 200, and the two do not
    // stand in for each other here.
    unsigned status;
    // Being a prefix, it lets parameters follow the type. The plain-text rows write "text/plain;
    // charset=utf-8" in full, so for them the charset is checked too.
    std::string content_type = "application/json";  // prefix; empty: not checked
    // A slash inside a key is written ~1, as in /metadata/labels/kubernetes.io~1hostname. A whole
    // object may be expected as its serialized text, without spaces; then nothing may be added to
    // it and the order of its keys counts, as with the /status of a new pod.
    std::vector<std::pair<std::string, std::string>> values{};  // JSON pointer -> text (strings unquoted) or `absent`
    // For what a pointer cannot check: a uid or time stamp whose value is not known beforehand, a
    // watch body made of several JSON lines, and plain text. Quotes inside a message appear
    // escaped here, since the raw body is searched, while values hold them plain.
    std::vector<std::string> fragments{};                        // raw body text
    // Names are matched without regard to case. A name may be listed twice, as the two Warning
    // headers are, and then both pairs must be found.
    HeaderList headers{};                                         // each present with exactly this value
    // Names that must not appear with whatever value, such as Retry-After on a budget that is used
    // up, where waiting has no known end.
    std::vector<std::string> headers_absent{};
    // When set, check_wire compares the status and what Wire names. The row's content type,
    // values, fragments and headers are not looked at, so the wire rows leave them empty.
    std::optional<Wire> wire{};  // read on the connection instead of as a whole answer (GET only)
};

// The collection paths are for creates and lists; rows append the query to them, so they must not
// carry one themselves.
const std::string nos_prod = collection_path("nodeoss", "prod");
const std::string ni_prod = collection_path("nodeinstances", "prod");
// Must name the object that create_web makes from nodeos_json("web"). If the two drifted apart,
// the patch and delete rows would meet a 404 and not the behaviour they are about.
const std::string web = object_path("nodeoss", "prod", "web");
// The same holds between this path and create_n1. NodeInstance is the kind the rows use for the
// status subresource and for missing or mistyped required fields.
const std::string n1 = object_path("nodeinstances", "prod", "n1");

// An object's text with one spec member replaced (or removed: `value` empty).
std::string with_spec_member(const std::string& object_json, std::string_view field, std::string_view value) {
    // Edits the parsed object and not its text, so a member is replaced in place and never
    // doubled. The callers pass bodies that have a spec; at throws for one without it.
    auto object = parse(object_json);
    auto& spec = object.at("spec").as_object();
    // Empty text and JSON null are different requests. n1_with("upcount", "") leaves the member
    // out of the body, while n1_with("upcount", "null") sends a null, which the server drops
    // before it finds the field missing. Both rows end in the same cause, but by different ways.
    // Other values are parsed as JSON, so a string carries its own quotes: "three" in quotes is a
    // string, 2.5 a number.
    if (value.empty())
        spec.erase(field);
    else
        spec[field] = parse(value);
    return boost::json::serialize(object);
}

// A NodeOS "web" or NodeInstance "n1" with one spec member replaced or removed.
std::string web_with(std::string_view field, std::string_view value) {
    // web_with("concurrent", "3.0") sends a floating-point number that the server stores as 3. A
    // member the definition does not know, as in web_with("x", "1"), is added to the body, and the
    // rows about unknown fields are built on that.
    return with_spec_member(nodeos_json("web"), field, value);
}

std::string n1_with(std::string_view field, std::string_view value) {
    // Starts from a valid NodeInstance, so the one changed member is the only reason for a refusal
    // and the row can expect a single cause without brackets around it.
    return with_spec_member(node_json("n1"), field, value);
}

// Takes bare members such as "foo":1, without the braces of an object. A key that metadata already
// has is overwritten.
std::string web_with_metadata(std::string_view member) {
    auto object = parse(nodeos_json("web"));
    // The braces make the bare members an object that can be parsed: "foo":1 becomes {"foo":1}.
    auto extra = parse("{" + std::string(member) + "}");
    // Merged member by member, so the name that the create needs stays in metadata beside what the
    // row adds.
    for (const auto& [key, value] : extra.as_object()) object.at("metadata").as_object()[key] = value;
    return boost::json::serialize(object);
}

// Adds a member beside metadata and spec by cutting and joining the text: {"a":1} with "b":2
// becomes {"a":1,"b":2}. The text must end in its closing brace, with no newline after it, and
// hold at least one member, or the added comma would be wrong. A name the object already has would
// appear twice.
std::string with_member(std::string json, std::string_view member) {
    json.pop_back();  // the closing brace of the object
    // The member goes in as it was written, so the row sees to its quotes and to any nested
    // braces.
    return json + "," + std::string(member) + "}";
}

// Both a step that sets the scene and, in the row about the empty manager, the call under test. It
// sends no User-Agent, so the first managedFields entry has an empty manager.
Call create_web() { return {"POST", nos_prod, nodeos_json("web")}; }
// Makes the stored object that the status and patch rows work on, with spec.status idle. A row
// that expects idle afterwards shows by it that a write to the status subresource left the spec
// alone.
Call create_n1() { return {"POST", ni_prod, node_json("n1")}; }
// A JSON merge patch: a member given replaces the stored one, null removes it, and an array is
// replaced as a whole. The target may carry a query or end in /status. Headers are for the rows
// that need to name the program that writes.
Call merge(std::string target, std::string body, HeaderList headers = {}) {
    return {"PATCH", std::move(target), std::move(body), "application/merge-patch+json", std::move(headers)};
}

// The manager recorded for a write is the program name before the first slash, here kubectl. A
// fieldManager in the query goes before it: the row that sends both expects rollout-tool.
const HeaderList kubectl_agent{{"User-Agent", "kubectl/v1.32.0 (linux/amd64) kubernetes/0000000"}};
// A second program, so that a row can watch fields change hands. After a create under the empty
// manager, a patch by nodeos-operator adds entry 1 with f:status, and entry 0 loses that field but
// keeps f:hostname.
const HeaderList operator_agent{{"User-Agent", "nodeos-operator/0.1.0 (linux/amd64)"}};
// 2 to the power of 31, one more than an int32 can hold. It is text because it goes into bodies as
// it is and is compared with the text of the stored number.
const std::string over_int32 = "2147483648";
// The refusal by the definition's maximum. The field path is not part of it: rows put
// "spec.concurrent: " in front, both for a single cause and inside the brackets that enclose
// several.
const std::string above_maximum =
    "Invalid value: 2147483648: spec.concurrent in body should be less than or equal to 2147483647";
// The refusal by the int32 format, which the rows expect from 1.36 and not from 1.35. With the
// shipped bounds 1.36 gives two causes, the maximum first and this one second; without bounds this
// one stands alone.
const std::string not_int32 = R"(Invalid value: 2147483648: spec.concurrent in body must be of type int32: "2147483648")";

// A continue token as the server writes it (unpadded base64url of its JSON): the rows below name
// the revision a page was read at and the last key it held.
std::string continue_token(std::int64_t revision, std::string_view last_name) {
    // The members stand in the order the server writes them, since a token is compared as text.
    // start is the last key of the page with a zero byte behind it, which is the smallest key
    // after it: after "a" the next page begins at prod/a and a zero byte, so "a" is not repeated.
    // The namespace is fixed to prod, so a page must end on an object there. A revision of -1 asks
    // for the rest at the current state.
    std::string text = boost::json::serialize(boost::json::object{
        {"v", "meta.k8s.io/v1"}, {"rv", revision}, {"start", "prod/" + std::string(last_name) + std::string(1, '\0')}});
    // The last two characters are - and _ in place of + and /, so a token can stand in a query
    // without escaping.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Each turn takes three bytes, 24 bits, and gives four characters of six bits; the last turn
    // may have fewer of both.
    for (std::size_t at = 0; at < text.size(); at += 3) {
        // The cast to unsigned char keeps a byte above 127 from being widened as a negative
        // number, which would set the high bits of the group.
        std::uint32_t group = static_cast<unsigned char>(text[at]) << 16;
        // Bytes past the end stay zero in the group, so the bits that fill up the last character
        // are zero, as base64 wants.
        if (at + 1 < text.size()) group |= static_cast<unsigned char>(text[at + 1]) << 8;
        if (at + 2 < text.size()) group |= static_cast<unsigned char>(text[at + 2]);
        // One character more than the bytes left, and four at most: three bytes left give 4, two
        // give 3, one gives 2. No = follows, since the token is unpadded.
        std::size_t characters = std::min<std::size_t>(4, text.size() - at + 1);
        // Reads the group from the top, six bits at a time, with shifts of 18, 12, 6 and 0. The
        // first three bytes of a token are {"v, in hex 7b 22 76; they split into 30, 50, 9 and 54,
        // which give "eyJ2".
        for (std::size_t i = 0; i < characters; ++i) out += alphabet[(group >> (18 - 6 * i)) & 63];
    }
    return out;
}

// The name serves as the paging key too, so the rows create a, b, c in the order in which a list
// returns them. As the first writes of a row they take versions 1, 2 and 3, and a first page is
// then read at revision 3.
Call create_nodeos(std::string_view name) { return {"POST", nos_prod, nodeos_json(name)}; }
// Sent as a step before the call, so the rule is in place when the request under test arrives.
// Both rules used here name the path /apis/, under which that request lies.
Call add_fault(std::string rule) { return {"POST", "/testcluster/faults", std::move(rule)}; }
// Drops the history behind the current state. After two creates and this call, a list at version 1
// answers 410, while a token with revision -1 still goes on, since it needs no old state.
const Call compact{"POST", "/testcluster/compact"};
// Compared as a whole with /message, so the spaces at the joins of the literals count. The 410
// carries a new token along with it, in which the revision is -1 and the key is unchanged.
const std::string continue_compacted =
    "The provided continue parameter is too old to display a consistent list result. You can start a new list "
    "without the continue parameter, or use the continue token in this response to retrieve the remainder of the "
    "results. Continuing with the provided token results in an inconsistent list - objects that were created, "
    "modified, or deleted between the time the first chunk was returned and now may show up in the list.";

// The kinds of a node agent's drain: nodes, pods and their eviction, budgets, daemonsets.
const std::string nodes = collection_path("nodes", "");
// A node has no namespace, hence the empty one in its path. A row shows that the same resource
// under /namespaces/prod/ is a plain 404 page.
const std::string node1 = object_path("nodes", "", "node-1");
// The pods of prod. Rows that list across namespaces write /api/v1/pods themselves; there the
// namespace sorts before the name, so dev/c comes ahead of prod/a.
const std::string pods_prod = collection_path("pods", "prod");
// Budgets are matched to pods within their own namespace, so budgets and the pods they guard are
// both created in prod.
const std::string pdbs_prod = collection_path("poddisruptionbudgets", "prod");
// The budget called web, a different object from the NodeOS at web; the two share only the name.
// Rows read it after the evictions to see what the server or the controller wrote to its status.
const std::string web_pdb = object_path("poddisruptionbudgets", "prod", "web");
// The pod that most eviction rows act on. It exists after ready_pod("a") or web_with_budget.
const std::string pod_a = object_path("pods", "prod", "a");
// What a built-in kind names in its 415. The list of a custom resource lacks the strategic merge
// patch, and the row about it writes that shorter list out.
const std::string kubectl_body_types =
    "application/json-patch+json, application/merge-patch+json, application/strategic-merge-patch+json, "
    "application/apply-patch+yaml";
// The same message for a budget that is used up and for one the controller has not observed yet.
// The rows tell the two apart by the cause and by retryAfterSeconds, which is 10 for the second
// and absent for the first.
const std::string budget_refusal = "Cannot evict pod as it would violate the pod's disruption budget.";

// The body names no taint. The not-ready taint that rows find in the answer is added on creation,
// and a later PUT of such a body takes it away again, since a PUT replaces the spec.
Call create_kube_node(std::string_view name = "node-1") { return {"POST", nodes, kube_node_json(name)}; }
// The node is part of the body, so the pod is bound from the start without a scheduler. It begins
// Pending and without a Ready condition: a budget does not count it as healthy, and an eviction
// lets it go without asking the budget.
Call create_pod(std::string_view name, std::string_view node = "node-1", std::string_view labels = R"({"app":"web"})") {
    return {"POST", pods_prod, pod_json(name, node, labels)};
}
// Plays the kubelet, which does not run here. The merge patch replaces the conditions array as a
// whole, so a second call, such as the one that makes pod b not Ready, leaves one Ready condition
// and not two.
Call pod_status(std::string_view name, std::string_view phase, bool ready) {
    // Goes to the status subresource because that is where a status can be written; the spec in
    // such a body is ignored, as the row that tries to move a pod elsewhere shows.
    return merge(object_path("pods", "prod", name) + "/status",
                 fmt::format(R"({{"status":{{"phase":"{}","conditions":[{{"type":"Ready","status":"{}"}}]}}}})", phase,
                             ready ? "True" : "False"));
}
// A pod of app=web on node-1, Running and Ready (two calls).
std::vector<Call> ready_pod(std::string_view name, std::string_view labels = R"({"app":"web"})") {
    // The create must come first, or the status patch would meet a 404. A pod made so is what a
    // budget counts as healthy, provided its labels match; rows pass other labels to leave it out
    // of the count.
    return {create_pod(name, "node-1", labels), pod_status(name, "Running", true)};
}
// Takes the whole body because several rows need a selector of their own: an empty one, which
// takes each pod of the namespace, none at all, which takes no pod, or matchExpressions.
Call create_pdb(std::string body) { return {"POST", pdbs_prod, std::move(body)}; }
// An empty body stands for the Eviction that fits the pod. Rows about mismatches pass their own,
// while the URL still follows the name: evict_pod("a", eviction_json("prod", "b")) asks at the URL
// of a with a body for b, which must give 400.
Call evict_pod(std::string_view name, std::string body = {}) {
    return {"POST", eviction_path("prod", name), body.empty() ? eviction_json("prod", name) : std::move(body)};
}
// Differs from merge in how lists of objects are treated: they are merged by a key. A patch of the
// Ready condition alone keeps MemoryPressure beside it, where a merge patch would drop it.
// Built-in kinds take this type; a custom resource answers 415.
Call strategic(std::string target, std::string body) {
    return {"PATCH", std::move(target), std::move(body), "application/strategic-merge-patch+json"};
}
// A budget's status as a test writes it through the subresource (the controller lagging behind).
Call pdb_status(std::string status) { return merge(web_pdb + "/status", R"({"status":)" + status + "}"); }

// Joins groups of calls into one list, in the order given. steps({ready_pod("a"),
// {evict_pod("a")}}) gives three calls: create, status, evict. A call written as braces needs two
// pairs, the outer for the group and the inner for the Call, as in {{"DELETE", pod_a}}.
std::vector<Call> steps(std::initializer_list<std::vector<Call>> groups) {
    std::vector<Call> all;
    // The calls are copied, because the elements of an initializer_list are const and cannot be
    // moved from.
    for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
    return all;
}

// Three Ready pods a, b, c of app=web on node-1 and a budget "web" (`spec` as its JSON members).
std::vector<Call> web_with_budget(std::string_view limit, bool max_unavailable = false) {
    // Seven calls, the budget last, so the pods are there when it is created. The limit is JSON
    // text: 2 is a number, "50%" with its quotes a string. It is minAvailable unless
    // max_unavailable is set. With three healthy pods a limit of 2 leaves 1 disruption and a limit
    // of 3 leaves none. 50% of three is 1.5, rounded up to 2: as minAvailable two must stay and
    // one may go, as maxUnavailable two may go and one must stay.
    return steps({ready_pod("a"), ready_pod("b"), ready_pod("c"), {create_pdb(pdb_json("web", limit, max_unavailable))}});
}

// Rows for the built-in kinds that draining a node touches. They have a server each, so their
// order does not matter and a row can be added or taken out without changing the numbers in
// another. Many come in pairs: one checks the answer to a write, the next repeats that write as a
// step and reads back what was stored, because a right answer alone does not show that the state
// behind it is right.
std::vector<Row> drain_rows() {
    // 600000 ms are ten minutes, so the controller does not touch the budget while the row runs. A
    // row can then write a status of its own with pdb_status and find nothing but the eviction's
    // change in it, or meet a budget that has not been observed yet.
    const std::vector<std::string> slow_controller{"--disruption-sync-delay-ms", "600000"};
    // Keeps a deleted pod that is bound to a node for 30 seconds, marked with a deletionTimestamp.
    // Without it such a pod is gone at once, and a row could not read the conditions that the
    // eviction left on it.
    const std::vector<std::string> terminating{"--terminating-seconds", "30"};
    // An eviction is seen in two stages. With slow_controller the server's own write shows: 2
    // disruptions allowed become 1, the pod is noted in disruptedPods, and currentHealthy is still
    // 3. managedFields then has entry 0 from the create, 1 from the test's status write and 2 from
    // kube-apiserver. With the controller at its usual pace its count shows instead: of three
    // healthy pods one is Terminating, 2 remain, 2 are desired, so 0 may go, and disruptedPods is
    // empty again.
    return {
        // Nodes: cluster-scoped, created with their status, cordoned by a patch of spec.unschedulable.
        {"a node is created with its status and the not-ready taint of admission, without generation", {}, {},
         create_kube_node(), 201, "application/json",
         {{"/kind", "Node"},
          {"/apiVersion", "v1"},
          {"/metadata/namespace", std::string(absent)},
          {"/metadata/generation", std::string(absent)},
          {"/status/nodeInfo/bootID", "boot-1"},
          {"/spec/taints/0/key", "node.kubernetes.io/not-ready"},
          {"/spec/taints/0/effect", "NoSchedule"},
          {"/spec/taints/0/timeAdded", std::string(absent)}}},
        {"a missing node: 404 without a group", {}, {}, {"GET", object_path("nodes", "", "nope")}, 404, "application/json",
         {{"/reason", "NotFound"},
          {"/message", R"(nodes "nope" not found)"},
          {"/details/name", "nope"},
          {"/details/kind", "nodes"},
          {"/details/group", std::string(absent)}}},
        {"cordon by merge patch: unschedulable set, taints untouched, a new resourceVersion", {}, {create_kube_node()},
         merge(node1, R"({"spec":{"unschedulable":true}})"), 200, "application/json",
         {{"/kind", "Node"},
          {"/spec/unschedulable", "true"},
          {"/spec/taints/1", std::string(absent)},
          {"/metadata/resourceVersion", "2"}}},
        {"cordon as kubectl sends it: a strategic merge patch", {}, {create_kube_node()},
         strategic(node1, R"({"spec":{"unschedulable":true}})"), 200, "application/json",
         {{"/spec/unschedulable", "true"}}},
        {"a cordon of a cordoned node changes nothing, not even the resourceVersion", {},
         {create_kube_node(), merge(node1, R"({"spec":{"unschedulable":true}})")},
         merge(node1, R"({"spec":{"unschedulable":true}})"), 200, "application/json",
         {{"/metadata/resourceVersion", "2"}, {"/spec/unschedulable", "true"}}},
        {"uncordon as kubectl sends it (null) leaves the field out", {},
         {create_kube_node(), merge(node1, R"({"spec":{"unschedulable":true}})")},
         strategic(node1, R"({"spec":{"unschedulable":null}})"), 200, "application/json",
         {{"/spec/unschedulable", std::string(absent)}, {"/metadata/resourceVersion", "3"}}},
        {"unschedulable false is stored as absent", {}, {create_kube_node(), merge(node1, R"({"spec":{"unschedulable":true}})")},
         merge(node1, R"({"spec":{"unschedulable":false}})"), 200, "application/json",
         {{"/spec/unschedulable", std::string(absent)}, {"/spec", R"({"taints":[{"effect":"NoSchedule","key":"node.kubernetes.io/not-ready"}]})"}}},
        {"a strategic merge patch deletes a label with null and keeps the others", {},
         {create_kube_node(), merge(node1, R"({"metadata":{"labels":{"drain":"yes"},"annotations":{"a":"1"}}})")},
         strategic(node1, R"({"metadata":{"labels":{"drain":null},"annotations":{"b":"2"}}})"), 200, "application/json",
         {{"/metadata/labels/drain", std::string(absent)},
          {"/metadata/labels/kubernetes.io~1hostname", "node-1"},
          {"/metadata/annotations/a", "1"},
          {"/metadata/annotations/b", "2"}}},
        {"a node takes no plain-text patch: 415 naming the strategic merge patch", {}, {create_kube_node()},
         {"PATCH", node1, "{}", "text/plain"}, 415, "application/json",
         {{"/reason", "UnsupportedMediaType"},
          {"/message", "the body of the request was in an unknown format - accepted media types include: " +
                           kubectl_body_types}}},
        {"a custom resource takes no strategic merge patch", {}, {create_web()},
         strategic(web, R"({"spec":{"concurrent":3}})"), 415, "application/json",
         {{"/message", "the body of the request was in an unknown format - accepted media types include: "
                       "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml"}}},
        {"a node may be replaced without a resourceVersion (an unconditional update)", {}, {create_kube_node()},
         {"PUT", node1, kube_node_json("node-1", "boot-9")}, 200, "application/json",
         {{"/metadata/resourceVersion", "2"},
          {"/status/nodeInfo/bootID", "boot-1"},  // a main write keeps the stored status
          {"/spec/taints", std::string(absent)}}},
        {"a custom resource may not", {}, {create_web()}, {"PUT", web, nodeos_json("web")}, 422, "application/json",
         {{"/details/causes/0/field", "metadata.resourceVersion"}}},
        {"a server dry run answers with the patched node and keeps its resourceVersion", {}, {create_kube_node()},
         strategic(node1 + "?dryRun=All", R"({"spec":{"unschedulable":true}})"), 200, "application/json",
         {{"/spec/unschedulable", "true"}, {"/metadata/resourceVersion", "1"}}},
        {"... and stores nothing (kubectl drain --dry-run=server)", {},
         {create_kube_node(), strategic(node1 + "?dryRun=All", R"({"spec":{"unschedulable":true}})")}, {"GET", node1}, 200,
         "application/json", {{"/spec/unschedulable", std::string(absent)}, {"/metadata/resourceVersion", "1"}}},
        {"a dry-run create has no resourceVersion and is not stored", {}, {},
         {"POST", nodes + "?dryRun=All", kube_node_json("node-1")}, 201, "application/json",
         {{"/metadata/name", "node-1"}, {"/metadata/resourceVersion", std::string(absent)}}},
        {"a missing node's patch: 404", {}, {}, merge(object_path("nodes", "", "nope"), R"({"spec":{"unschedulable":true}})"),
         404, "application/json", {{"/message", R"(nodes "nope" not found)"}}},
        {"the status subresource writes bootID and conditions, not spec", {}, {create_kube_node()},
         merge(node1 + "/status",
               R"({"spec":{"unschedulable":true},"status":{"nodeInfo":{"bootID":"boot-2"},"conditions":[{"type":"Ready",)"
               R"("status":"False","reason":"KubeletNotReady","message":"node is shutting down"}]}})"),
         200, "application/json",
         {{"/status/nodeInfo/bootID", "boot-2"},
          {"/status/nodeInfo/kernelVersion", "6.1.0"},
          {"/status/conditions/0/status", "False"},
          {"/spec/unschedulable", std::string(absent)}}},
        {"a strategic merge patch of status conditions merges by type", {},
         {create_kube_node(), merge(node1 + "/status", R"({"status":{"conditions":[{"type":"Ready","status":"True"},)"
                                                       R"({"type":"MemoryPressure","status":"False"}]}})")},
         strategic(node1 + "/status", R"({"status":{"conditions":[{"type":"Ready","status":"Unknown"}]}})"), 200,
         "application/json",
         {{"/status/conditions/0/type", "Ready"},
          {"/status/conditions/0/status", "Unknown"},
          {"/status/conditions/1/type", "MemoryPressure"}}},
        {"nodes are listed as a typed list: items without kind, no empty continue", {}, {create_kube_node()},
         {"GET", nodes}, 200, "application/json",
         {{"/kind", "NodeList"},
          {"/apiVersion", "v1"},
          {"/items/0/metadata/name", "node-1"},
          {"/items/0/kind", std::string(absent)},
          {"/items/0/apiVersion", std::string(absent)},
          {"/metadata/continue", std::string(absent)},
          {"/metadata/resourceVersion", "1"}}},
        {"nodes select on spec.unschedulable", {},
         {create_kube_node("node-1"), create_kube_node("node-2"), merge(node1, R"({"spec":{"unschedulable":true}})")},
         {"GET", nodes + "?fieldSelector=spec.unschedulable%3Dtrue"}, 200, "application/json",
         {{"/items/0/metadata/name", "node-1"}, {"/items/1", std::string(absent)}}},
        {"nodes select on metadata.name, and on nothing else", {}, {},
         {"GET", nodes + "?fieldSelector=metadata.namespace%3Ddefault"}, 400, "application/json",
         {{"/reason", "BadRequest"}, {"/message", "field label not supported: metadata.namespace"}}},
        {"DELETE of a node: a Success Status whose details have no group", {}, {create_kube_node()}, {"DELETE", node1}, 200,
         "application/json",
         {{"/status", "Success"}, {"/details/name", "node-1"}, {"/details/kind", "nodes"}, {"/details/group", std::string(absent)}},
         {R"("uid":")"}},
        {"a node may not be written under a namespace", {}, {}, {"POST", "/api/v1/namespaces/prod/nodes", kube_node_json("x")},
         404, "text/plain; charset=utf-8", {}, {"404 page not found\n"}},

        // Pods: created Pending with the type's defaults; listed and selected as kubectl drain does.
        {"a pod is created Pending with its QoS class and the defaults of its type", {}, {}, create_pod("a"), 201,
         "application/json",
         {{"/kind", "Pod"},
          {"/status", R"({"phase":"Pending","qosClass":"BestEffort"})"},
          {"/spec/restartPolicy", "Always"},
          {"/spec/schedulerName", "default-scheduler"},
          {"/spec/serviceAccountName", "default"},
          {"/spec/terminationGracePeriodSeconds", "30"},
          {"/spec/containers/0/imagePullPolicy", "IfNotPresent"},
          {"/spec/tolerations/0/key", "node.kubernetes.io/not-ready"},
          {"/metadata/generation", std::string(absent)}}},
        {"the status subresource sets phase and Ready; spec stays", {}, {create_pod("a")},
         merge(pod_a + "/status", R"({"spec":{"nodeName":"elsewhere"},"status":{"phase":"Running","conditions":[{"type":"Ready","status":"True"}]}})"),
         200, "application/json",
         {{"/status/phase", "Running"}, {"/status/conditions/0/status", "True"}, {"/spec/nodeName", "node-1"}}},
        {"a pod's spec may not change but for its images", {}, {create_pod("a")},
         merge(pod_a, R"({"spec":{"nodeName":"node-2"}})"), 422, "application/json",
         {{"/reason", "Invalid"}, {"/details/kind", "Pod"}, {"/details/group", std::string(absent)},
          {"/details/causes/0/reason", "FieldValueForbidden"}, {"/details/causes/0/field", "spec"}},
         {R"(Pod \"a\" is invalid: spec: Forbidden: pod updates may not change fields other than `spec.containers[*].image`)"}},
        {"a pod's labels may change", {}, {create_pod("a")}, merge(pod_a, R"({"metadata":{"labels":{"tier":"x"}}})"), 200,
         "application/json", {{"/metadata/labels/tier", "x"}}},
        {"the pods of one node across namespaces, as kubectl drain lists them", {},
         {create_pod("a", "node-1"), create_pod("b", "node-2"), {"POST", collection_path("pods", "dev"), pod_json("c", "node-1")}},
         {"GET", "/api/v1/pods?fieldSelector=spec.nodeName%3Dnode-1&limit=500"}, 200, "application/json",
         {{"/kind", "PodList"},
          {"/apiVersion", "v1"},
          {"/items/0/metadata/namespace", "dev"},
          {"/items/0/metadata/name", "c"},
          {"/items/1/metadata/name", "a"},
          {"/items/2", std::string(absent)},
          {"/items/0/kind", std::string(absent)},
          {"/items/0/apiVersion", std::string(absent)},
          {"/metadata/continue", std::string(absent)},
          {"/metadata/remainingItemCount", std::string(absent)}}},
        {"spec.host is the old name of spec.nodeName", {}, {create_pod("a", "node-1"), create_pod("b", "node-2")},
         {"GET", pods_prod + "?fieldSelector=spec.host%3D%3Dnode-2"}, 200, "application/json",
         {{"/items/0/metadata/name", "b"}, {"/items/1", std::string(absent)}}},
        {"!= and a comma (AND) in a pod field selector", {},
         {create_pod("a", "node-1"), create_pod("b", "node-2"), create_pod("c", "node-3"), pod_status("c", "Running", true)},
         {"GET", pods_prod + "?fieldSelector=spec.nodeName!%3Dnode-1,status.phase%3DPending"}, 200, "application/json",
         {{"/items/0/metadata/name", "b"}, {"/items/1", std::string(absent)}}},
        {"a field pods do not select on", {}, {}, {"GET", "/api/v1/pods?fieldSelector=spec.containers%3Dx"}, 400,
         "application/json",
         {{"/reason", "BadRequest"}, {"/code", "400"}, {"/message", "field label not supported: spec.containers"}}},
        {"status.podIPs is accepted and never filled in", {}, {create_pod("a")},
         {"GET", pods_prod + "?fieldSelector=status.podIPs%3D"}, 200, "application/json", {{"/items/0/metadata/name", "a"}}},
        {"a page of pods carries a continue token; remainingItemCount only without a selector", {},
         {create_pod("a"), create_pod("b"), create_pod("c")}, {"GET", "/api/v1/pods?limit=2"}, 200, "application/json",
         {{"/items/1/metadata/name", "b"}, {"/metadata/continue", continue_token(3, "b")}, {"/metadata/remainingItemCount", "1"}}},
        {"the next page of pods", {}, {create_pod("a"), create_pod("b"), create_pod("c")},
         {"GET", "/api/v1/pods?limit=2&continue=" + continue_token(3, "b")}, 200, "application/json",
         {{"/items/0/metadata/name", "c"}, {"/items/1", std::string(absent)}, {"/metadata/continue", std::string(absent)}}},
        {"a pod watch across namespaces selects on spec.nodeName; its objects carry kind", {},
         {create_pod("a", "node-1"), create_pod("b", "node-2")},
         {"GET", "/api/v1/pods?watch=true&fieldSelector=spec.nodeName%3Dnode-2&timeoutSeconds=1"}, 200, "application/json",
         {}, {R"({"type":"ADDED","object":{"apiVersion":"v1","kind":"Pod",)", R"("name":"b")"}},
        {"a pod watch's bookmark names v1 Pod", {}, {create_pod("a")},
         {"GET", "/api/v1/pods?watch=true&allowWatchBookmarks=true&timeoutSeconds=1&resourceVersion=1"}, 200,
         "application/json", {},
         {R"({"type":"BOOKMARK","object":{"apiVersion":"v1","kind":"Pod","metadata":{"resourceVersion":"1"}}})"}},
        {"DELETE of a pod answers with the pod, marked for deletion", {}, steps({ready_pod("a")}), {"DELETE", pod_a}, 200,
         "application/json",
         {{"/kind", "Pod"}, {"/metadata/name", "a"}, {"/metadata/deletionGracePeriodSeconds", "30"}},
         {R"("deletionTimestamp":")"}},
        {"without a kubelet the deleted pod is gone at once", {}, steps({ready_pod("a"), {{"DELETE", pod_a}}}),
         {"GET", pod_a}, 404, "application/json",
         {{"/message", R"(pods "a" not found)"}, {"/details/kind", "pods"}, {"/details/group", std::string(absent)}}},
        {"with --terminating-seconds it stays Terminating, still listed", terminating,
         steps({ready_pod("a"), {{"DELETE", pod_a}}}), {"GET", "/api/v1/pods?fieldSelector=spec.nodeName%3Dnode-1"}, 200,
         "application/json", {{"/items/0/metadata/deletionGracePeriodSeconds", "30"}}, {R"("deletionTimestamp":")"}},
        {"a pod not bound to a node goes at once even then", terminating,
         {{"POST", pods_prod, R"({"metadata":{"name":"a"},"spec":{"containers":[{"name":"c","image":"i"}]}})"}},
         {"DELETE", pod_a}, 200, "application/json", {{"/metadata/deletionGracePeriodSeconds", "0"}}},
        {"gracePeriodSeconds=0 removes a Terminating pod", terminating, steps({ready_pod("a"), {{"DELETE", pod_a}}}),
         {"DELETE", pod_a + "?gracePeriodSeconds=0"}, 200, "application/json",
         {{"/metadata/deletionGracePeriodSeconds", "0"}}},

        // Evictions.
        {"an eviction with no budget: 201 and a Success Status", {}, ready_pod("a"), evict_pod("a"), 201,
         "application/json", {{"/kind", "Status"}, {"/apiVersion", "v1"}, {"/status", "Success"}, {"/code", "201"},
                              {"/details", std::string(absent)}, {"/metadata", "{}"}}},
        {"the evicted pod is gone", {}, steps({ready_pod("a"), {evict_pod("a")}}), {"GET", pod_a}, 404, "application/json",
         {{"/reason", "NotFound"}}},
        {"a policy/v1beta1 Eviction is taken too", {}, ready_pod("a"),
         evict_pod("a", R"({"kind":"Eviction","apiVersion":"policy/v1beta1","metadata":{"name":"a","namespace":"prod","creationTimestamp":null}})"),
         201, "application/json", {{"/status", "Success"}}},
        {"an eviction of a missing pod: 404", {}, {}, evict_pod("nope"), 404, "application/json",
         {{"/reason", "NotFound"}, {"/message", R"(pods "nope" not found)"}, {"/details/name", "nope"},
          {"/details/kind", "pods"}, {"/details/group", std::string(absent)}}},
        {"the Eviction must name the URL's pod", {}, ready_pod("a"), evict_pod("a", eviction_json("prod", "b")), 400,
         "application/json", {{"/reason", "BadRequest"}, {"/message", "name in URL does not match name in Eviction object"}}},
        {"an Eviction without a name does not name it either", {}, ready_pod("a"),
         evict_pod("a", R"({"apiVersion":"policy/v1","kind":"Eviction","metadata":{}})"), 400, "application/json",
         {{"/message", "name in URL does not match name in Eviction object"}}},
        {"the Eviction's namespace must be the URL's", {}, ready_pod("a"), evict_pod("a", eviction_json("dev", "a")), 400,
         "application/json",
         {{"/reason", "BadRequest"},
          {"/message", "the namespace of the provided object does not match the namespace sent on the request"}}},
        {"an eviction takes no GET", {}, ready_pod("a"), {"GET", eviction_path("prod", "a")}, 405, "application/json",
         {{"/reason", "MethodNotAllowed"}}},
        {"a budget without a disruption to spare: 429 with its cause, no Retry-After", {}, web_with_budget("3"),
         evict_pod("a"), 429, "application/json",
         {{"/reason", "TooManyRequests"},
          {"/code", "429"},
          {"/message", budget_refusal},
          {"/details/causes/0/reason", "DisruptionBudget"},
          {"/details/causes/0/message", "The disruption budget web needs 3 healthy pods and has 3 currently"},
          {"/details/retryAfterSeconds", std::string(absent)},
          {"/details/causes/1", std::string(absent)}},
         {}, {}, {"Retry-After"}},
        {"a budget the controller has not observed yet: 429 still being processed, Retry-After 10", slow_controller,
         web_with_budget("1"), evict_pod("a"), 429, "application/json",
         {{"/reason", "TooManyRequests"},
          {"/message", budget_refusal},
          {"/details/causes/0/reason", "DisruptionBudget"},
          {"/details/causes/0/message", "The disruption budget web is still being processed by the server."},
          {"/details/retryAfterSeconds", "10"}},
         {}, {{"Retry-After", "10"}}},
        {"two budgets over one pod: 500", {},
         steps({ready_pod("a"), {create_pdb(pdb_json("web", "1")), create_pdb(pdb_json("web-too", "1"))}}),
         evict_pod("a"), 500, "application/json",
         {{"/status", "Failure"},
          {"/code", "500"},
          {"/message", "This pod has more than one PodDisruptionBudget, which the eviction subresource does not support."},
          {"/reason", std::string(absent)},
          {"/details", std::string(absent)}}},
        {"a budget with negative disruptions allowed: 403", slow_controller,
         steps({web_with_budget("1"), {pdb_status(R"({"observedGeneration":1,"disruptionsAllowed":-1,"currentHealthy":3,"desiredHealthy":1,"expectedPods":3})")}}),
         evict_pod("a"), 403, "application/json",
         {{"/reason", "Forbidden"},
          {"/message", R"(poddisruptionbudget.policy "web" is forbidden: pdb disruptions allowed is negative)"},
          {"/details/name", "web"},
          {"/details/group", "policy"},
          {"/details/kind", "poddisruptionbudget"}}},
        {"an eviction takes one disruption and records the pod in disruptedPods", slow_controller,
         steps({web_with_budget("1"), {pdb_status(R"({"observedGeneration":1,"disruptionsAllowed":2,"currentHealthy":3,"desiredHealthy":1,"expectedPods":3})"),
                                        evict_pod("a")}}),
         {"GET", web_pdb}, 200, "application/json",
         {{"/status/disruptionsAllowed", "1"}, {"/status/currentHealthy", "3"},
          {"/metadata/managedFields/2/manager", "kube-apiserver"}, {"/metadata/managedFields/2/subresource", "status"}},
         {R"("disruptedPods":{"a":")"}},
        {"the last disruption taken turns DisruptionAllowed False", slow_controller,
         steps({web_with_budget("1"), {pdb_status(R"({"observedGeneration":1,"disruptionsAllowed":1,"currentHealthy":3,"desiredHealthy":2,"expectedPods":3,"conditions":[{"type":"DisruptionAllowed","status":"True","reason":"SufficientPods","message":"","lastTransitionTime":"2026-01-01T00:00:00Z","observedGeneration":1}]})"),
                                        evict_pod("a")}}),
         {"GET", web_pdb}, 200, "application/json",
         {{"/status/disruptionsAllowed", "0"},
          {"/status/conditions/0/type", "DisruptionAllowed"},
          {"/status/conditions/0/status", "False"},
          {"/status/conditions/0/reason", "InsufficientPods"},
          {"/status/conditions/0/message", ""}}},
        {"an eviction allowed by the budget: 201", {}, web_with_budget("2"), evict_pod("a"), 201, "application/json",
         {{"/status", "Success"}}},
        {"the pod gets DisruptionTarget before it is deleted", terminating,
         steps({web_with_budget("2"), {evict_pod("a")}}), {"GET", pod_a}, 200, "application/json",
         {{"/status/conditions/1/type", "DisruptionTarget"},
          {"/status/conditions/1/status", "True"},
          {"/status/conditions/1/reason", "EvictionByEvictionAPI"},
          {"/status/conditions/1/message", "Eviction API: evicting"},
          {"/metadata/deletionGracePeriodSeconds", "30"}}},
        {"after the eviction the controller counts the pod out", terminating, steps({web_with_budget("2"), {evict_pod("a")}}),
         {"GET", web_pdb}, 200, "application/json",
         {{"/status/currentHealthy", "2"},
          {"/status/desiredHealthy", "2"},
          {"/status/expectedPods", "3"},
          {"/status/disruptionsAllowed", "0"},
          {"/status/disruptedPods", std::string(absent)}}},
        {"a Pending pod is evicted without the budget", {}, steps({{create_pod("p")}, web_with_budget("3")}),
         evict_pod("p"), 201, "application/json", {{"/status", "Success"}}},
        {"so is a Succeeded pod", {}, steps({{create_pod("p"), pod_status("p", "Succeeded", false)}, web_with_budget("3")}),
         evict_pod("p"), 201, "application/json", {{"/status", "Success"}}},
        {"so is a Terminating pod", terminating, steps({web_with_budget("2"), {{"DELETE", pod_a}}}), evict_pod("a"), 201,
         "application/json", {{"/status", "Success"}}},
        {"a pod not Ready goes without a disruption while the budget is met", {},
         steps({web_with_budget("2"), {create_pod("d"), pod_status("d", "Running", false)}}), evict_pod("d"), 201,
         "application/json", {{"/status", "Success"}}},
        {"... and the budget keeps its disruption", slow_controller,
         steps({web_with_budget("2"), {create_pod("d"), pod_status("d", "Running", false),
                                        pdb_status(R"({"observedGeneration":1,"disruptionsAllowed":1,"currentHealthy":3,"desiredHealthy":2,"expectedPods":4})"),
                                        evict_pod("d")}}),
         {"GET", web_pdb}, 200, "application/json",
         {{"/status/disruptionsAllowed", "1"}, {"/status/disruptedPods", std::string(absent)}}},
        {"a pod not Ready under a budget that is not met needs a disruption", {},
         steps({{create_pod("a"), pod_status("a", "Running", false), create_pod("b"), pod_status("b", "Running", true),
                 create_pdb(pdb_json("web", "2"))}}),
         evict_pod("a"), 429, "application/json",
         {{"/details/causes/0/message", "The disruption budget web needs 2 healthy pods and has 1 currently"}}},
        {"unhealthyPodEvictionPolicy AlwaysAllow lets a pod not Ready go", {},
         steps({{create_pod("a"), pod_status("a", "Running", false),
                 create_pdb(R"({"metadata":{"name":"web"},"spec":{"minAvailable":5,"unhealthyPodEvictionPolicy":"AlwaysAllow","selector":{"matchLabels":{"app":"web"}}}})")}}),
         evict_pod("a"), 201, "application/json", {{"/status", "Success"}}},
        {"a server dry run answers 201 and keeps the pod", {}, steps({web_with_budget("2"), {{"POST", eviction_path("prod", "a") + "?dryRun=All", eviction_json("prod", "a")}}}),
         {"GET", pod_a}, 200, "application/json", {{"/metadata/deletionTimestamp", std::string(absent)},
                                                   {"/status/conditions/1", std::string(absent)}}},
        {"dryRun of query and body must agree", {}, ready_pod("a"),
         {"POST", eviction_path("prod", "a") + "?dryRun=All",
          R"({"apiVersion":"policy/v1","kind":"Eviction","metadata":{"name":"a"},"deleteOptions":{"dryRun":["All","All"]}})"},
         500, "application/json",
         {{"/reason", "Unknown"}, {"/message", "Non-matching dry-run options in request and content: [All] and [All All]"}}},

        // Budgets: the status as the disruption controller computes it.
        {"minAvailable 2 over three Ready pods", {}, web_with_budget("2"), {"GET", web_pdb}, 200, "application/json",
         {{"/status/currentHealthy", "3"},
          {"/status/desiredHealthy", "2"},
          {"/status/expectedPods", "3"},
          {"/status/disruptionsAllowed", "1"},
          {"/status/observedGeneration", "1"},
          {"/status/conditions/0/type", "DisruptionAllowed"},
          {"/status/conditions/0/status", "True"},
          {"/status/conditions/0/reason", "SufficientPods"},
          {"/status/conditions/0/observedGeneration", "1"},
          {"/metadata/generation", "1"},
          {"/metadata/managedFields/1/manager", "kube-controller-manager"},
          {"/metadata/managedFields/1/subresource", "status"}}},
        {"the created budget answers with a zero status, before the controller", {}, ready_pod("a"),
         create_pdb(pdb_json("web", "1")), 201, "application/json",
         {{"/status", R"({"currentHealthy":0,"desiredHealthy":0,"disruptionsAllowed":0,"expectedPods":0})"},
          {"/metadata/generation", "1"}}},
        {"maxUnavailable 50% of three: desired 3 - 2 (rounded up)", {}, web_with_budget(R"("50%")", true),
         {"GET", web_pdb}, 200, "application/json",
         {{"/status/desiredHealthy", "1"}, {"/status/disruptionsAllowed", "2"}, {"/status/expectedPods", "3"}}},
        {"minAvailable 50% of three: desired 2 (rounded up)", {}, web_with_budget(R"("50%")"), {"GET", web_pdb}, 200,
         "application/json", {{"/status/desiredHealthy", "2"}, {"/status/disruptionsAllowed", "1"}}},
        {"pods not Ready are not healthy", {}, steps({web_with_budget("1"), {pod_status("b", "Running", false)}}),
         {"GET", web_pdb}, 200, "application/json",
         {{"/status/currentHealthy", "2"}, {"/status/expectedPods", "3"}, {"/status/disruptionsAllowed", "1"}}},
        {"a budget over no pods allows nothing", {}, {create_pdb(pdb_json("web", "0"))}, {"GET", web_pdb}, 200,
         "application/json",
         {{"/status/expectedPods", "0"},
          {"/status/disruptionsAllowed", "0"},
          {"/status/conditions/0/status", "False"},
          {"/status/conditions/0/reason", "InsufficientPods"}}},
        {"an empty selector takes every pod of the namespace", {},
         steps({ready_pod("a"), ready_pod("b", R"({"app":"db"})"),
                {create_pdb(R"({"metadata":{"name":"web"},"spec":{"minAvailable":1,"selector":{}}})")}}),
         {"GET", web_pdb}, 200, "application/json", {{"/status/expectedPods", "2"}, {"/status/disruptionsAllowed", "1"}}},
        {"no selector takes none", {},
         steps({ready_pod("a"), {create_pdb(R"({"metadata":{"name":"web"},"spec":{"minAvailable":1}})")}}),
         {"GET", web_pdb}, 200, "application/json", {{"/status/expectedPods", "0"}}},
        {"matchExpressions select too", {},
         steps({ready_pod("a"), ready_pod("b", R"({"app":"db"})"), ready_pod("c", R"({"app":"cache"})"),
                {create_pdb(R"({"metadata":{"name":"web"},"spec":{"maxUnavailable":0,"selector":{"matchExpressions":[{"key":"app","operator":"In","values":["web","db"]}]}}})")}}),
         {"GET", web_pdb}, 200, "application/json", {{"/status/expectedPods", "2"}, {"/status/disruptionsAllowed", "0"}}},
        {"a percentage that does not parse fails the sync", {},
         steps({ready_pod("a"), {create_pdb(pdb_json("web", R"("half")"))}}), {"GET", web_pdb}, 200, "application/json",
         {{"/status/disruptionsAllowed", "0"},
          {"/status/conditions/0/status", "False"},
          {"/status/conditions/0/reason", "SyncFailed"},
          {"/status/conditions/0/message", "invalid value for IntOrString: invalid type: string is not a percentage"}}},
        {"a spec change moves generation and the controller follows", {},
         steps({web_with_budget("2"), {merge(web_pdb, R"({"spec":{"minAvailable":1}})")}}), {"GET", web_pdb}, 200,
         "application/json",
         {{"/metadata/generation", "2"}, {"/status/observedGeneration", "2"}, {"/status/disruptionsAllowed", "2"}}},
        {"a missing budget: 404 in group policy", {}, {}, {"GET", web_pdb}, 404, "application/json",
         {{"/message", R"(poddisruptionbudgets.policy "web" not found)"}, {"/details/group", "policy"},
          {"/details/kind", "poddisruptionbudgets"}}},
        {"budgets are listed across namespaces as a typed list", {}, {create_pdb(pdb_json("web", "1"))},
         {"GET", "/apis/policy/v1/poddisruptionbudgets"}, 200, "application/json",
         {{"/kind", "PodDisruptionBudgetList"}, {"/apiVersion", "policy/v1"}, {"/items/0/kind", std::string(absent)}}},
        {"DELETE of a budget: details in group policy", {}, {create_pdb(pdb_json("web", "1"))}, {"DELETE", web_pdb}, 200,
         "application/json", {{"/status", "Success"}, {"/details/group", "policy"}, {"/details/kind", "poddisruptionbudgets"}}},

        // DaemonSets: enough for kubectl drain to find a DaemonSet pod's owner.
        {"a DaemonSet is created with a zero status and read back", {},
         {{"POST", collection_path("daemonsets", "prod"),
           R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"agent"},"spec":{"selector":{"matchLabels":{"app":"agent"}},"template":{"metadata":{"labels":{"app":"agent"}},"spec":{"containers":[{"name":"a","image":"i"}]}}}})"}},
         {"GET", object_path("daemonsets", "prod", "agent")}, 200, "application/json",
         {{"/kind", "DaemonSet"}, {"/apiVersion", "apps/v1"}, {"/metadata/generation", "1"}, {"/status/numberReady", "0"}}},

        // Discovery: what kubectl needs to find the kinds and to evict rather than delete.
        {"/api/v1 advertises pods/eviction in group policy", {}, {}, {"GET", "/api/v1"}, 200, "application/json",
         {{"/kind", "APIResourceList"}, {"/groupVersion", "v1"}, {"/apiVersion", std::string(absent)}},
         {R"({"name":"pods/eviction","singularName":"","namespaced":true,"group":"policy","version":"v1","kind":"Eviction","verbs":["create"]})",
          R"({"name":"nodes","singularName":"node","namespaced":false,"kind":"Node",)",
          R"({"name":"nodes/status","singularName":"","namespaced":false,"kind":"Node","verbs":["get","patch","update"]})",
          R"({"name":"pods/status","singularName":"","namespaced":true,"kind":"Pod","verbs":["get","patch","update"]})"}},
        {"/apis names the policy and apps groups before the custom one", {}, {}, {"GET", "/apis"}, 200, "application/json",
         {{"/groups/0/name", "apps"}, {"/groups/1/name", "policy"}, {"/groups/1/preferredVersion/groupVersion", "policy/v1"},
          {"/groups/2/name", "upgrade.nodeos.dev"}}},
        {"/openapi/v3 names the built-in group versions, whose writes take fieldValidation", {}, {},
         {"GET", "/openapi/v3/api/v1"}, 200, "application/json",
         {{"/paths/~1api~1v1~1namespaces~1{namespace}~1pods~1{name}/patch/parameters/0/name", "fieldValidation"},
          {"/paths/~1api~1v1~1nodes~1{name}/patch/x-kubernetes-group-version-kind/kind", "Node"}}},
        {"/apis/policy/v1 lists poddisruptionbudgets", {}, {}, {"GET", "/apis/policy/v1"}, 200, "application/json",
         {{"/groupVersion", "policy/v1"}, {"/resources/0/name", "poddisruptionbudgets"}, {"/resources/0/shortNames/0", "pdb"},
          {"/resources/1/name", "poddisruptionbudgets/status"}}},
    };
}

// Rows for the custom kinds and for the protocol itself. The error texts name the kind with its
// group, as in NodeOS.upgrade.nodeos.dev, and details carry that group, where nodes and pods in
// the other table have none. A message with one cause gives it bare; with several they stand in
// brackets, separated by commas, and the causes are listed in the same order.
std::vector<Row> rows() {
    // A definition in which concurrent has neither minimum nor maximum, built once because two
    // rows pass it with --crd. It separates the two checks: 1.35 then stores 2147483648, since
    // nothing but the bounds would refuse it, while 1.36 still refuses it by the int32 format.
    const std::string without_bounds = crd_file(CrdVariant::NodeOSWithoutBounds);
    // The paging rows follow from counting writes. In the row about a later page, a, b and c take
    // versions 1 to 3, the delete of b is 4, the create of d is 5 and the patch of c is 6. The
    // token says revision 3, after a. So the page must hold b, which is gone by now, and c with
    // its old concurrent of 2, must not hold d, and must report version 3 although the store is at
    // 6.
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

// With a null value the name alone decides, and check asks that way for headers that must be
// absent.
bool header_present(const HeaderList& headers, const std::string& name, const std::string* value) {
    // Goes through the whole list and does not stop at the first header of that name, since a name
    // can come more than once: with two Warning headers either text is found. Names are compared
    // without regard to case, as HTTP has it, values exactly.
    for (const auto& [key, text] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0 && (!value || text == *value)) return true;
    return false;
}

// Gives one text to compare whatever the type: the number 429 gives 429, true gives true, an empty
// list gives []. A string comes without quotes, so the string "2" and the number 2 look the same
// here; a row that must tell them apart needs a fragment of the raw body.
std::string value_text(const boost::json::value& document, const std::string& pointer) {
    boost::system::error_code error;
    // A path that leads nowhere gives a null pointer, so the error code is not looked at. A
    // pointer without its leading slash ends the same way, so spell it with care in a row that
    // expects absent.
    const boost::json::value* found = document.find_pointer(pointer, error);
    // A JSON null is a value that exists and gives the text null, not the marker. The row about a
    // nullable status field relies on that difference.
    if (!found) return std::string(absent);
    return found->is_string() ? std::string(found->as_string()) : boost::json::serialize(*found);
}

// Compares a whole answer with its row. The single comparisons are EXPECTs, so one run shows each
// mismatch of a row and not just the first.
void check(const Row& row, const HttpAnswer& answer) {
    // The body is printed with a wrong status because a refusal says in it what the server
    // objected to.
    EXPECT_EQ(answer.status, row.status) << answer.body;
    if (!row.content_type.empty()) {
        // A watch and a list answer with the same type, so this does not tell them apart; the
        // fragments or the values do.
        EXPECT_TRUE(answer.content_type.starts_with(row.content_type)) << answer.content_type;
    }
    // The fragments are searched one by one, so their order in the row says nothing about their
    // order in the body. What must follow directly, such as the newline after a bookmark, has to
    // be in one fragment.
    for (const std::string& fragment : row.fragments)
        EXPECT_NE(answer.body.find(fragment), std::string::npos) << fragment << "\n" << answer.body;
    // The address of the value makes header_present compare the text too: Retry-After must be 10
    // and not merely there.
    for (const auto& [name, value] : row.headers) EXPECT_TRUE(header_present(answer.headers, name, &value)) << name << ": " << value;
    // The null pointer stands for whatever value, so a Warning with an unexpected text fails the
    // row as well.
    for (const std::string& name : row.headers_absent) EXPECT_FALSE(header_present(answer.headers, name, nullptr)) << name;
    // Has to come before the parse: the plain-text pages are not JSON and a watch body is a series
    // of lines, so rows for them give no values and end here.
    if (row.values.empty()) return;
    boost::system::error_code error;
    // The overload with an error code does not throw, so a broken body is reported with its text
    // below.
    boost::json::value document = boost::json::parse(answer.body, error);
    // Without a document there is nothing to look up. The ASSERT returns from check alone, and the
    // caller goes on with the next row.
    ASSERT_FALSE(error) << answer.body;
    for (const auto& [pointer, expected] : row.values) EXPECT_EQ(value_text(document, pointer), expected) << pointer;
}

// Reads the answer as its bytes arrive, because a finished answer no longer shows how it was cut
// into chunks. It opens the row's target itself, so the method, body and headers of the call are
// not used; this is why wire rows are plain GETs.
void check_wire(const Row& row, TestCluster& cluster) {
    const Wire& wire = *row.wire;
    WatchConnection stream = cluster.watch(row.call.target);
    // At least one line is read, even for a row that counts none, so the answer has begun to
    // arrive before the status is compared. next_line gives nothing once the stream is over, and
    // the reason is printed.
    for (std::size_t line = 0; line < std::max<std::size_t>(wire.lines, 1); ++line)
        ASSERT_TRUE(stream.next_line()) << "line " << line << ": " << stream.end_reason();
    EXPECT_EQ(stream.status(), row.status);
    if (wire.lines > 0) {
        // Compared right after the last line the row asks for and not at the end of the stream:
        // the watch in that row has no timeout and would stay open.
        EXPECT_EQ(stream.chunks_received(), wire.chunks);
    }
    // What follows takes more than the idle time to run, so rows that are only about chunks leave
    // here.
    if (!wire.closed_when_idle) return;
    // The idle time runs from the end of the answer. Were part of it still to come, the connection
    // would be busy, and the counts below would say nothing about idling.
    ASSERT_TRUE(stream.ended()) << "the answer is not complete";
    // Connections the server holds: the idle one and the one asking.
    EXPECT_EQ(cluster.stats().open_connections, 2u) << "closed before it sat idle";
    // Waits the idle time and 700 ms of slack for the server to act, so 1 s makes 1.7 s. The
    // stream is still in scope here, so it is not this side that closes by letting go of it.
    std::this_thread::sleep_for(*wire.closed_when_idle + 700ms);
    // The one left is the connection that asks for the statistics.
    EXPECT_EQ(cluster.stats().open_connections, 1u) << "still open after the idle timeout";
}

// Runs one row on a server of its own. The cluster lives until this function returns, so objects,
// fault rules and version numbers of one row do not reach the next.
void run_row(const Row& row) {
    // Only the extra arguments are set; the other options keep their defaults, and an empty list
    // starts the server as it comes.
    auto cluster = TestCluster::start({.extra_args = row.server_args});
    // One after the other, each answered before the next is sent, so the version numbers follow
    // the order in the row.
    for (const Call& step : row.before) {
        HttpAnswer done = cluster.request(step.method, step.target, step.body, step.content_type, step.headers);
        // A scene that could not be set would make the answer below meaningless. The ASSERT leaves
        // run_row with the failed step and its body, and the loop in the test goes on with the
        // next row.
        ASSERT_LT(done.status, 300u) << step.method << " " << step.target << ": " << done.body;
    }
    const Call& call = row.call;
    // A wire row must not go through request as well: that would be one more connection, and
    // check_wire counts the open ones.
    if (row.wire) {
        check_wire(row, cluster);
        return;
    }
    // The answer is a temporary that lives until check returns.
    check(row, cluster.request(call.method, call.target, call.body, call.content_type, call.headers));
}

// The kinds of a node agent's drain, rows of their own so that a failure names its table.
TEST(Conformance, the_drain_kinds_answer_as_the_real_server) {
    for (const Row& row : drain_rows()) {
        // Adds the row's name to each failure until the end of this turn. Without it a failure
        // would show a line of check, which is the same for the whole table.
        SCOPED_TRACE(row.name);
        run_row(row);
    }
}

// Runs the second table, the custom kinds and the protocol, by the same order of work as run_row:
// start, steps, call, comparison. The loop body does it in place, so a change to how a row is run
// has to be made in both.
TEST(Conformance, every_behaviour_answers_as_the_real_server) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // Built inside the loop, so the server of one row is gone before the next one starts.
        auto cluster = TestCluster::start({.extra_args = row.server_args});
        for (const Call& step : row.before) {
            HttpAnswer done = cluster.request(step.method, step.target, step.body, step.content_type, step.headers);
            // Here the ASSERT stands in the test's own body, so a step that fails ends the whole
            // test and the rows after it are not run.
            ASSERT_LT(done.status, 300u) << step.method << " " << step.target << ": " << done.body;
        }
        const Call& call = row.call;
        if (row.wire) {
            check_wire(row, cluster);
            // Goes on to the next row, where run_row returns; the trace and the server of this one
            // end here.
            continue;
        }
        // A mismatch inside check does not stop the loop, so one run reports the wrong answers of
        // the whole table.
        check(row, cluster.request(call.method, call.target, call.body, call.content_type, call.headers));
    }
}

}  // namespace
}  // namespace testcluster
