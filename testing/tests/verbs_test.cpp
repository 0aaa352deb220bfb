// Each verb of the resource API against a real server process over TLS.
#include "test_support.hpp"
#include "testcluster/test_cluster.hpp"

#include <gtest/gtest.h>

#include <set>

namespace testcluster {
namespace {

using namespace test;
constexpr std::string_view nos = "nodeoss";
constexpr std::string_view ni = "nodeinstances";

// The second create uses the same name in another namespace, so the test also shows that a name
// has to be unique only within its namespace.
TEST(Verbs, create_fills_server_metadata_and_get_and_list_return_it) {
    auto cluster = TestCluster::start();
    std::string created = cluster.create(nos, "prod", nodeos_json("web"));
    auto object = parse(created);
    EXPECT_EQ(text_at(object, {"metadata", "namespace"}), "prod");
    EXPECT_EQ(text_at(object, {"metadata", "generation"}), "1");
    // A UUID in text form has 36 characters: 32 hex digits and 4 dashes.
    EXPECT_EQ(text_at(object, {"metadata", "uid"}).size(), 36u);
    EXPECT_EQ(text_at(object, {"metadata", "creationTimestamp"}).back(), 'Z');
    EXPECT_FALSE(text_at(object, {"metadata", "resourceVersion"}).empty());
    // The comparison is on the whole text, so get has to serialize the stored object exactly as
    // create answered it, down to the order of members.
    EXPECT_EQ(cluster.get(nos, "prod", "web"), created);

    cluster.create(nos, "dev", nodeos_json("web"));
    // The empty namespace lists across all namespaces: "prod" holds one object, and together with
    // the one in "dev" that makes two.
    for (auto [ns, count] : {std::pair{"prod", 1u}, std::pair{"", 2u}}) {
        SCOPED_TRACE(ns);
        auto list = parse(cluster.list(nos, ns));
        EXPECT_EQ(text_at(list, {"apiVersion"}), "upgrade.nodeos.dev/v1");
        EXPECT_EQ(text_at(list, {"kind"}), "NodeOSList");
        // This holds only while nothing writes between the list call and this check, because the
        // list carries the version of the whole store and not that of its newest item.
        EXPECT_EQ(text_at(list, {"metadata", "resourceVersion"}), cluster.current_resource_version());
        // A list that was not cut by a limit has nothing left to continue.
        EXPECT_EQ(text_at(list, {"metadata", "continue"}), "");
        EXPECT_EQ(list.at("items").as_array().size(), count);
    }
    // No node instance has been created here, so an empty collection must still name its list
    // kind.
    EXPECT_EQ(text_at(parse(cluster.list(ni, "prod")), {"kind"}), "NodeInstanceList");
    // The operator's own targets end in a bare question mark.
    HttpAnswer bare = cluster.request("GET", collection_path(nos, "prod") + "?");
    EXPECT_EQ(parse(bare.body).at("items").as_array().size(), 1u);
}

// The writes alternate between the two resources, which would give gaps or repeats if each
// resource counted for itself. If the first create gets version n, the node instance must get n+1
// and the patch n+2. The patch has to change something, since a write without a change keeps the
// old version.
TEST(Verbs, resource_versions_come_from_one_counter_across_resources) {
    auto cluster = TestCluster::start();
    // Versions travel as strings, so they are turned into numbers before one is added.
    auto first = std::stoull(metadata_field(cluster.create(nos, "a", nodeos_json("x")), "resourceVersion"));
    auto second = std::stoull(metadata_field(cluster.create(ni, "b", node_json("y")), "resourceVersion"));
    auto third = std::stoull(metadata_field(cluster.patch_merge(nos, "a", "x", R"({"spec":{"concurrent":3}})"), "resourceVersion"));
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(third, second + 1);
}

// One request and the refusal expected for it. The rows are filled in by position, so the order of
// the fields matters. The target and body are owning strings because helpers build some of them at
// run time, while the other texts point at literals.
struct RefusedWrite {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    const char* content_type;
    unsigned status;
    const char* reason;
};

// All rows run in order against one server, so each refusal must leave "web" as it was for the
// rows after it. A new row that succeeded in writing would disturb the later ones and the final
// generation check.
TEST(Verbs, refused_writes_answer_with_the_real_status_codes) {
    auto cluster = TestCluster::start();
    cluster.create(nos, "prod", nodeos_json("web"));
    const std::string prod = collection_path(nos, "prod");
    // The rows with resourceVersion 999 depend on "web" being at some other version. The failing
    // patch test likewise depends on nodeos_json giving an opstype other than "rollback". Rows
    // without a body leave the content type empty as well.
    const RefusedWrite rows[] = {
        {"duplicate name", "POST", prod, nodeos_json("web"), "application/json", 409, "AlreadyExists"},
        {"wrong kind", "POST", prod, R"({"kind":"Pod","metadata":{"name":"a"}})", "application/json", 400, "BadRequest"},
        {"wrong namespace", "POST", prod, R"({"metadata":{"name":"a","namespace":"dev"}})", "application/json", 400, "BadRequest"},
        {"no name", "POST", prod, R"({"metadata":{}})", "application/json", 422, "Invalid"},
        {"upper-case name", "POST", prod, R"({"metadata":{"name":"Web"}})", "application/json", 422, "Invalid"},
        {"not JSON", "POST", prod, "{", "application/json", 400, "BadRequest"},
        {"plain text body", "POST", prod, "{}", "text/plain", 415, "UnsupportedMediaType"},
        {"create across namespaces", "POST", collection_path(nos, ""), nodeos_json("b"), "application/json", 405, "MethodNotAllowed"},
        {"get missing", "GET", object_path(nos, "prod", "nope"), "", "", 404, "NotFound"},
        {"update missing", "PUT", object_path(nos, "prod", "nope"), R"({"metadata":{"name":"nope","resourceVersion":"1"}})",
         "application/json", 404, "NotFound"},
        {"update without version", "PUT", object_path(nos, "prod", "web"), nodeos_json("web"), "application/json", 422, "Invalid"},
        {"update with stale version", "PUT", object_path(nos, "prod", "web"),
         R"({"metadata":{"name":"web","resourceVersion":"999"}})", "application/json", 409, "Conflict"},
        {"update under another name", "PUT", object_path(nos, "prod", "web"),
         R"({"metadata":{"name":"db","resourceVersion":"1"}})", "application/json", 400, "BadRequest"},
        {"patch missing", "PATCH", object_path(nos, "prod", "nope"), "{}", "application/merge-patch+json", 404, "NotFound"},
        {"strategic merge patch", "PATCH", object_path(nos, "prod", "web"), "{}", "application/strategic-merge-patch+json", 415,
         "UnsupportedMediaType"},
        {"patch with stale version", "PATCH", object_path(nos, "prod", "web"), R"({"metadata":{"resourceVersion":"999"}})",
         "application/merge-patch+json", 409, "Conflict"},
        {"failing JSON patch test", "PATCH", object_path(nos, "prod", "web"),
         R"([{"op":"test","path":"/spec/opstype","value":"rollback"}])", "application/json-patch+json", 422, "Invalid"},
        {"delete missing", "DELETE", object_path(nos, "prod", "nope"), "", "", 404, "NotFound"},
        {"delete with stale precondition", "DELETE", object_path(nos, "prod", "web"),
         R"({"preconditions":{"resourceVersion":"999"}})", "application/json", 409, "Conflict"},
        // A path of no served resource gets the plain-text 404 page, not a Status: see the conformance table.
    };
    for (const auto& row : rows) {
        // The row's name is added to each failure message, which would otherwise not tell which
        // request went wrong.
        SCOPED_TRACE(row.name);
        HttpAnswer answer = cluster.request(row.method, row.target, row.body, row.content_type);
        // The body is printed on a mismatch because its message usually explains the unexpected
        // status.
        EXPECT_EQ(answer.status, row.status) << answer.body;
        auto status = parse(answer.body);
        EXPECT_EQ(text_at(status, {"kind"}), "Status");
        EXPECT_EQ(text_at(status, {"status"}), "Failure");
        EXPECT_EQ(text_at(status, {"reason"}), row.reason);
        // The code inside the body must repeat the HTTP status. text_at gives numbers as text,
        // hence the conversion of the expected value.
        EXPECT_EQ(text_at(status, {"code"}), std::to_string(row.status));
    }
    // The message names the resource by plural and group, not by kind, and quotes the object's
    // name.
    EXPECT_EQ(text_at(parse(cluster.request("GET", object_path(nos, "prod", "nope")).body), {"message"}),
              R"(nodeoss.upgrade.nodeos.dev "nope" not found)");
    // Generation counts changes outside metadata, so a value of 1 means the spec is still the one
    // from create.
    EXPECT_EQ(metadata_field(cluster.get(nos, "prod", "web"), "generation"), "1");  // nothing above changed it
}

// Each PUT sends back the object from the previous answer, because an update must carry the
// current resourceVersion: without one it gets 422 and with a stale one 409. The steps therefore
// build on each other as v1, v2, v3 and v4 and cannot be reordered.
TEST(Verbs, update_bumps_generation_only_when_content_outside_metadata_changes) {
    auto cluster = TestCluster::start();
    std::string v1 = cluster.create(nos, "prod", nodeos_json("web"));
    // The full object is edited and sent, since an update replaces the object instead of merging
    // into it.
    auto relabelled = parse(v1);
    relabelled.at("metadata").as_object()["labels"] = boost::json::object{{"team", "a"}};
    auto v2 = parse(cluster.request("PUT", object_path(nos, "prod", "web"), boost::json::serialize(relabelled)).body);
    EXPECT_EQ(text_at(v2, {"metadata", "generation"}), "1");
    EXPECT_EQ(text_at(v2, {"metadata", "uid"}), metadata_field(v1, "uid"));
    // A new label is still a write: the version moves on although the generation stays at 1.
    EXPECT_NE(text_at(v2, {"metadata", "resourceVersion"}), metadata_field(v1, "resourceVersion"));

    // v2 is edited in place and so already holds the version that the next update has to name.
    v2.at("spec").as_object()["concurrent"] = 5;
    auto v3 = parse(cluster.request("PUT", object_path(nos, "prod", "web"), boost::json::serialize(v2)).body);
    // Only the spec differs from the stored object this time, which takes the generation from 1 to
    // 2.
    EXPECT_EQ(text_at(v3, {"metadata", "generation"}), "2");
    EXPECT_EQ(text_at(v3, {"spec", "concurrent"}), "5");

    // Writing the same object again is no change: same version, no history entry.
    auto history_before = cluster.history().size();
    auto v4 = parse(cluster.request("PUT", object_path(nos, "prod", "web"), boost::json::serialize(v3)).body);
    EXPECT_EQ(text_at(v4, {"metadata", "resourceVersion"}), text_at(v3, {"metadata", "resourceVersion"}));
    // An unchanged size means that no event was recorded, so watchers would not be woken by a
    // write without effect.
    EXPECT_EQ(cluster.history().size(), history_before);
}

// The steps share one object: a merge patch on its spec, then a JSON patch, then a merge patch
// against server-managed metadata. Later checks compare with the answer of the first patch.
TEST(Verbs, merge_and_json_patches_change_only_what_they_name) {
    auto cluster = TestCluster::start();
    cluster.create(ni, "prod", node_json("n1"));
    // The target ends in a bare question mark, which must count as an empty query for a patch too.
    HttpAnswer marked = cluster.request("PATCH", object_path(ni, "prod", "n1") + "?",
                                        R"({"spec":{"status":"updating","upversion":"8.2","upcount":0}})",
                                        "application/merge-patch+json");
    // The test stops here on a failure, because the checks below read spec fields that a Status
    // body would not have.
    ASSERT_EQ(marked.status, 200u) << marked.body;
    auto merged = parse(marked.body);
    EXPECT_EQ(text_at(merged, {"spec", "status"}), "updating");
    EXPECT_EQ(text_at(merged, {"spec", "upversion"}), "8.2");
    // The patch does not name the hostname, so a merge must leave it alone, where a replacement of
    // the spec would lose it.
    EXPECT_EQ(text_at(merged, {"spec", "hostname"}), "n1");
    // Three spec fields changed in one request, and the generation still goes up by just one, from
    // 1 to 2.
    EXPECT_EQ(text_at(merged, {"metadata", "generation"}), "2");

    // Both operations go in one request and succeed or fail together. A JSON patch cannot remove a
    // path that does not exist, so this also needs node_json to have given the object labels.
    HttpAnswer patched = cluster.request("PATCH", object_path(ni, "prod", "n1"),
                                         R"([{"op":"replace","path":"/spec/upcount","value":3},{"op":"remove","path":"/metadata/labels"}])",
                                         "application/json-patch+json");
    ASSERT_EQ(patched.status, 200u) << patched.body;
    auto object = parse(patched.body);
    EXPECT_EQ(text_at(object, {"spec", "upcount"}), "3");
    EXPECT_FALSE(object.at("metadata").as_object().contains("labels"));

    // Server-managed fields survive a patch that tries to drop them.
    auto kept = parse(cluster.patch_merge(ni, "prod", "n1", R"({"metadata":{"uid":null,"creationTimestamp":null}})"));
    // In a merge patch null asks for the member to be removed, so an equal uid shows that the
    // server kept its own value.
    EXPECT_EQ(text_at(kept, {"metadata", "uid"}), text_at(merged, {"metadata", "uid"}));
}

// The history of this fresh server must hold exactly two entries, the create at index 0 and the
// deletion at index 1.
TEST(Verbs, delete_answers_success_and_records_the_object_at_its_deletion_version) {
    auto cluster = TestCluster::start();
    std::string created = cluster.create(ni, "prod", node_json("n1"));
    // Without a body there is no precondition, so the object is deleted whatever its version is.
    HttpAnswer deleted = cluster.request("DELETE", object_path(ni, "prod", "n1"));
    ASSERT_EQ(deleted.status, 200u);
    EXPECT_EQ(text_at(parse(deleted.body), {"status"}), "Success");
    // The uid tells which object was deleted, even if another one later takes the same name.
    EXPECT_EQ(text_at(parse(deleted.body), {"details", "uid"}), metadata_field(created, "uid"));
    EXPECT_FALSE(cluster.try_get(ni, "prod", "n1"));
    auto history = cluster.history();
    // This must stop the test on a mismatch, since the lines below index the second entry.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].type, "DELETED");
    // The deletion takes a version of its own, the newest in the store, so a watch resumed from
    // the object's last version still sees it.
    EXPECT_EQ(history[1].resource_version, cluster.current_resource_version());
    EXPECT_EQ(history[1].name, "n1");
    EXPECT_EQ(history[1].namespace_name, "prod");
}

// Names are collected in a set, where a repeated name would collapse into one entry and leave
// fewer than three.
TEST(Verbs, generate_name_makes_a_fresh_name_with_the_prefix) {
    auto cluster = TestCluster::start();
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i)
        names.insert(metadata_field(
            cluster.create(ni, "prod", R"({"metadata":{"generateName":"node-"},"spec":{"hostname":"h","status":"idle",)"
                                       R"("upversion":"1","version":"1","upcount":0}})"),
            "name"));
    EXPECT_EQ(names.size(), 3u);
    // The prefix "node-" has 5 characters, so a total of 10 means a generated suffix of 5.
    for (const auto& name : names) EXPECT_TRUE(name.starts_with("node-") && name.size() == 10) << name;
}

// One data set serves both halves: first the pages are followed to the end, then the selectors are
// tried on the same seven objects.
TEST(Verbs, lists_page_with_limit_and_continue_and_filter_by_selectors) {
    auto cluster = TestCluster::start();
    // n0 to n3 go to namespace "a" and n4 to n6 to "b". Odd numbers are idle with role "odd", even
    // ones are updating with role "even". The expected names below all follow from this split.
    for (int i = 0; i < 7; ++i)
        cluster.create(ni, i < 4 ? "a" : "b", node_json(fmt::format("n{}", i), i % 2 ? "idle" : "updating",
                                                       i % 2 ? R"({"role":"odd"})" : R"({"role":"even"})"));
    std::vector<std::string> seen;
    std::string token;
    std::string first_version;
    int pages = 0;
    // The first request has no token yet, so the condition is tested after the page. Seven objects
    // at three a page come as 3, 3 and 1.
    do {
        std::string target = collection_path(ni, "") + "?limit=3" + (token.empty() ? "" : "&continue=" + token);
        auto page = parse(cluster.request("GET", target).body);
        for (const auto& item : page.at("items").as_array()) seen.push_back(text_at(item, {"metadata", "name"}));
        auto& meta = page.at("metadata").as_object();
        // The first page sets the version and the later ones must repeat it: all pages show the
        // store as it was when the listing began.
        if (first_version.empty()) first_version = text_at(page, {"metadata", "resourceVersion"});
        EXPECT_EQ(text_at(page, {"metadata", "resourceVersion"}), first_version);
        // The last page may leave out the token, and a missing one is read as empty, which ends
        // the loop.
        token = meta.contains("continue") ? std::string(meta.at("continue").as_string()) : "";
        if (pages == 0) {
            // Seven objects less the three on this page leave four. Only the first page is
            // checked.
            EXPECT_EQ(text_at(page, {"metadata", "remainingItemCount"}), "4");
        }
        ++pages;
    } while (!token.empty());
    EXPECT_EQ(pages, 3);
    // Pages follow on without gaps or repeats, and the objects of "a" come before those of "b".
    EXPECT_EQ(seen, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4", "n5", "n6"}));

    struct Row {
        const char* query;
        std::vector<std::string> names;
    };
    // Queries are written in their encoded form: %3D stands for an equals sign and a plus for a
    // space. The two-term field selector needs both terms to hold, so namespace "a" without n0
    // leaves n1, n2 and n3. The last row shows that the limit counts matches: it yields n1 and n3,
    // not the matches among the first two objects.
    const Row rows[] = {
        {"labelSelector=role%3Dodd", {"n1", "n3", "n5"}},
        {"labelSelector=role+in+(even)", {"n0", "n2", "n4", "n6"}},
        {"fieldSelector=metadata.name%3Dn5", {"n5"}},
        {"fieldSelector=metadata.namespace%3Da,metadata.name!%3Dn0", {"n1", "n2", "n3"}},
        {"labelSelector=role%3Dodd&limit=2", {"n1", "n3"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        auto list = parse(cluster.request("GET", collection_path(ni, "") + "?" + row.query).body);
        std::vector<std::string> names;
        for (const auto& item : list.at("items").as_array()) names.push_back(text_at(item, {"metadata", "name"}));
        EXPECT_EQ(names, row.names);
    }
    // Decoded, this is "a b", two words without an operator, which is no valid label selector.
    EXPECT_EQ(cluster.request("GET", collection_path(ni, "") + "?labelSelector=a%20b").status, 400u);
    // The objects do have spec.status, but the server refuses to select by it instead of returning
    // an unfiltered list.
    EXPECT_EQ(cluster.request("GET", collection_path(ni, "") + "?fieldSelector=spec.status%3Didle").status, 400u);
}

// The token is bound to the version of its first page. The patch moves the store past that version
// and the compaction then drops it, so the order of token, patch and compaction matters.
TEST(Verbs, a_continue_token_older_than_the_compaction_is_expired) {
    auto cluster = TestCluster::start();
    for (int i = 0; i < 3; ++i) cluster.create(nos, "a", nodeos_json(fmt::format("o{}", i)));
    // With three objects and a limit of one, the page is sure to have a continue token, which the
    // next line reads without checking.
    auto page = parse(cluster.request("GET", collection_path(nos, "a") + "?limit=1").body);
    std::string token(page.at("metadata").at("continue").as_string());
    cluster.patch_merge(nos, "a", "o0", R"({"spec":{"concurrent":9}})");
    cluster.compact();
    HttpAnswer answer = cluster.request("GET", collection_path(nos, "a") + "?limit=1&continue=" + token);
    // Status 410 tells the client to start the list again, while the malformed token below gets a
    // plain 400.
    EXPECT_EQ(answer.status, 410u);
    EXPECT_EQ(text_at(parse(answer.body), {"reason"}), "Expired");
    EXPECT_EQ(cluster.request("GET", collection_path(nos, "a") + "?continue=garbage").status, 400u);
}

TEST(Verbs, objects_are_validated_by_the_shipped_schema_unless_a_looser_one_is_installed) {
    // The spec lacks upversion and version, and its upcount is text where the shipped schema wants
    // a number.
    const std::string unreadable = R"({"metadata":{"name":"bad"},"spec":{"hostname":"h","status":"idle","upcount":"three"}})";
    {
        // The looser server lives in its own block and is gone before the strict one starts. It
        // stores the text unchanged, which lets other tests feed clients objects that they cannot
        // decode.
        auto loose = TestCluster::start({.extra_args = loose_crd_args()});
        EXPECT_EQ(text_at(parse(loose.create(ni, "prod", unreadable)), {"spec", "upcount"}), "three");
    }
    auto cluster = TestCluster::start();
    HttpAnswer refused = cluster.request("POST", collection_path(ni, "prod"), unreadable);
    EXPECT_EQ(refused.status, 422u);
    // Several faults are in the object, so the check looks for one of them inside the message and
    // not for the full text.
    EXPECT_NE(text_at(parse(refused.body), {"message"}).find("spec.upversion: Required value"), std::string::npos) << refused.body;
    // This create proves that the schema accepts a proper object, and it supplies the target for
    // the patch below.
    EXPECT_EQ(cluster.request("POST", collection_path(ni, "prod"), node_json("good")).status, 201u);
    // The patch itself is well formed; it is the merged object that breaks the schema, so
    // validation has to run on the result.
    HttpAnswer bad_type = cluster.request("PATCH", object_path(ni, "prod", "good"), R"({"spec":{"upcount":"x"}})",
                                          "application/merge-patch+json");
    EXPECT_EQ(bad_type.status, 422u);
}

// Each survivor differs from the deleted object in one respect: "keep" has another label value,
// and "other" has the matching label but lives in namespace "b". A delete that ignored either the
// selector or the namespace would remove one of them.
TEST(Verbs, deleting_a_collection_removes_only_the_selected_objects) {
    auto cluster = TestCluster::start();
    cluster.create(ni, "a", node_json("keep", "idle", R"({"x":"1"})"));
    cluster.create(ni, "a", node_json("drop", "idle", R"({"x":"2"})"));
    cluster.create(ni, "b", node_json("other", "idle", R"({"x":"2"})"));
    HttpAnswer answer = cluster.request("DELETE", collection_path(ni, "a") + "?labelSelector=x%3D2");
    ASSERT_EQ(answer.status, 200u);
    // The answer lists what was deleted, here just "drop".
    EXPECT_EQ(parse(answer.body).at("items").as_array().size(), 1u);
    EXPECT_TRUE(cluster.try_get(ni, "a", "keep"));
    EXPECT_FALSE(cluster.try_get(ni, "a", "drop"));
    EXPECT_TRUE(cluster.try_get(ni, "b", "other"));
}

}  // namespace
}  // namespace testcluster
