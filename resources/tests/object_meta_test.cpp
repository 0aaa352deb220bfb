/*
 * Checks the metadata part of an object: reading its fields, refusing wrong shapes, choosing an
 * object's name and printing. The reader tests go through decode_nodeos, with with_metadata adding
 * the metadata under test to a fixed valid spec, so a fault can come only from the metadata. The
 * name and print tests build an ObjectMeta directly and need no JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "crd/nodeos.hpp"
#include "crd/object_meta.hpp"

namespace {

// Only the presence and type of the spec's fields matter here, so most of them are empty.
const std::string good_spec =
    R"({"opstype":"check","osversion":"1","concurrent":1,"downloadurl":"","checksum":"",)"
    R"("cacert":"","clientcert":"","clientkey":""})";

// The metadata comes after the spec, which also shows that the reader does not depend on the order
// of keys.
std::string with_metadata(std::string_view metadata) {
    return std::string(R"({"spec":)") + good_spec + R"(,"metadata":)" + std::string(metadata) + "}";
}

TEST(object_meta_reader, reads_every_field_of_the_api) {
    // The fields are spread over several lines with spaces between them, unlike the compact texts
    // used elsewhere. No optional field is left out, so a field that is not stored fails its check
    // below.
    auto result = crd::decode_nodeos(with_metadata(R"({
        "name": "web", "generateName": "web-", "namespace": "prod",
        "uid": "0b6d7a4e-3c1f-4f7e-9c55-2d1f0a6b7c81", "resourceVersion": "4711",
        "generation": 3, "creationTimestamp": "2026-01-02T03:04:05Z",
        "deletionTimestamp": "2026-01-03T00:00:00Z", "deletionGracePeriodSeconds": 30,
        "selfLink": "/x", "labels": {"app": "web", "tier": "os"},
        "annotations": {"note": "a \"quoted\" value"}, "finalizers": ["a/b"],
        "ownerReferences": [{"apiVersion": "v1", "kind": "Node", "name": "n", "uid": "u",
                             "controller": true, "blockOwnerDeletion": false}],
        "managedFields": [{"manager": "kubectl", "operation": "Update", "apiVersion": "v1",
                           "time": "2026-01-02T03:04:05Z", "fieldsType": "FieldsV1",
                           "subresource": "status",
                           "fieldsV1": {"f:spec": {".": {}, "f:concurrent": {}}}}]
    })"));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const crd::ObjectMeta& meta = result->metadata;
    EXPECT_EQ(meta.name, "web");
    EXPECT_EQ(meta.generate_name, "web-");
    EXPECT_EQ(meta.namespace_name, "prod");
    EXPECT_EQ(meta.uid, "0b6d7a4e-3c1f-4f7e-9c55-2d1f0a6b7c81");
    EXPECT_EQ(meta.resource_version, "4711");
    EXPECT_EQ(meta.generation, 3);
    EXPECT_EQ(meta.creation_timestamp, "2026-01-02T03:04:05Z");
    EXPECT_EQ(meta.deletion_timestamp, "2026-01-03T00:00:00Z");
    EXPECT_EQ(meta.deletion_grace_period_seconds, 30);
    EXPECT_EQ(meta.self_link, "/x");
    // The labels are an optional map: the arrow reaches into the map, and at() throws if the key
    // was lost, which the test framework reports as a failure.
    EXPECT_EQ(meta.labels->at("tier"), "os");
    EXPECT_EQ(meta.annotations->at("note"), "a \"quoted\" value");
    EXPECT_EQ(meta.finalizers, (std::vector<std::string>{"a/b"}));
    // The size is asserted first because front() on an empty list is undefined.
    ASSERT_EQ(meta.owner_references->size(), 1u);
    const crd::OwnerReference& owner = meta.owner_references->front();
    EXPECT_EQ(owner.kind, "Node");
    EXPECT_EQ(owner.controller, true);
    // The flag is optional, and an absent flag does not equal false. The check therefore shows
    // that an explicit false is kept apart from no value.
    EXPECT_EQ(owner.block_owner_deletion, false);
    ASSERT_EQ(meta.managed_fields->size(), 1u);
    const crd::ManagedFieldsEntry& entry = meta.managed_fields->front();
    EXPECT_EQ(entry.manager, "kubectl");
    EXPECT_EQ(entry.subresource, "status");
    // fieldsV1 is kept as JSON text, not as a tree. The spaces of the input are gone, while the
    // keys and their order stay the same.
    EXPECT_EQ(entry.fields_v1, R"({"f:spec":{".":{},"f:concurrent":{}}})");
}

TEST(object_meta_reader, rejects_values_of_the_wrong_shape) {
    struct Row {
        const char* name;
        std::string metadata;
        const char* message;  // the position is checked elsewhere; here the wording
    };
    // 9223372036854775808 is one above the largest signed 64-bit number, so it is an invalid value
    // rather than an invalid type. Faults inside lists use the wording of the nested record: an
    // owner reference must have a uid, and a managed fields entry must be an object. Metadata
    // itself may not be null, although a null status is accepted in its place in the object.
    const Row rows[] = {
        {"owner reference without uid",
         R"({"ownerReferences":[{"apiVersion":"v1","kind":"Node","name":"n"}]})",
         "missing field `uid`"},
        {"generation as text", R"({"generation":"1"})",
         "invalid type: string \"1\", expected i64"},
        {"grace period beyond 64 bits", R"({"deletionGracePeriodSeconds":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"timestamp as a number", R"({"creationTimestamp":1700000000})",
         "invalid type: integer `1700000000`, expected a string"},
        {"finalizers as text", R"({"finalizers":"a"})",
         "invalid type: string \"a\", expected a sequence"},
        {"annotations as a list", R"({"annotations":["a"]})",
         "invalid type: sequence, expected a map"},
        {"owner reference flag as text", R"({"ownerReferences":[{"apiVersion":"v1","kind":"K",)"
                                         R"("name":"n","uid":"u","controller":"yes"}]})",
         "invalid type: string \"yes\", expected a boolean"},
        {"managed fields entry as text", R"({"managedFields":["x"]})",
         "invalid type: string \"x\", expected struct ManagedFieldsEntry"},
        {"name twice", R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {"metadata as null", "null", "invalid type: null, expected struct ObjectMeta"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = crd::decode_nodeos(with_metadata(row.metadata));
        ASSERT_FALSE(result.has_value());
        // Comparing `message` instead of the display text leaves out line and column, so these
        // rows can be edited without counting characters.
        EXPECT_EQ(result.error().message, row.message);
    }
}

TEST(object_name, prefers_name_then_generate_name_then_empty) {
    crd::ObjectMeta meta;
    EXPECT_EQ(crd::object_name(meta), "");
    meta.generate_name = "gen-";
    EXPECT_EQ(crd::object_name(meta), "gen-");
    // A name that is set but empty still wins over the generated prefix: the choice depends on
    // presence, not on content. Only an absent name falls through to generate_name, and "" is the
    // answer when both are absent.
    meta.name = "";
    EXPECT_EQ(crd::object_name(meta), "");
    meta.name = "web";
    EXPECT_EQ(crd::object_name(meta), "web");
}

TEST(object_meta_debug_text, shows_maps_lists_and_nested_records) {
    crd::ObjectMeta meta;
    // std::map keeps its keys sorted, which makes the printed order of labels predictable.
    meta.labels = std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}};
    meta.finalizers = std::vector<std::string>{"x"};
    meta.generation = 4;
    // The values follow the order in which the record is printed: api_version, kind, name, uid,
    // controller, block_owner_deletion. The final {} leaves the last flag unset, so it must appear
    // as None and not as Some(false).
    meta.owner_references = std::vector<crd::OwnerReference>{{"v1", "K", "n", "u", true, {}}};
    const std::string text = crd::debug_text(meta);
    // Searching for fragments keeps this test independent of the fields that are not set. The full
    // text is streamed so that a failure shows what was printed.
    EXPECT_NE(text.find(R"(labels: Some({"a": "1", "b": "2"}))"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(finalizers: Some(["x"]))"), std::string::npos) << text;
    EXPECT_NE(text.find("generation: Some(4)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(owner_references: Some([OwnerReference { api_version: "v1", )"
                        R"(kind: "K", name: "n", uid: "u", controller: Some(true), )"
                        R"(block_owner_deletion: None }]))"),
              std::string::npos)
        << text;
}

}  // namespace
