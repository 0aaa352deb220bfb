/*
 * Checks how a NodeOS is read from JSON, which faults it reports and where, how it is printed and
 * which API paths it has. Inputs are built from good_spec: with_spec wraps a spec in an object,
 * and spec_with first swaps a single value. Expected columns follow from the lengths of these
 * texts, so editing good_spec or the wrapper shifts many rows. The client key in good_spec is a
 * recognisable text, so that the debug test can look for it in the output.
 */
#include <gtest/gtest.h>

#include <string>

#include "crd/decode_object.hpp"
#include "crd/nodeos.hpp"

namespace {

using crd::NodeOS;

// The text is 156 characters long. After the wrapper's 22 characters it ends at column 178, so a
// final brace stands at 179, where the missing `spec` is reported.
const std::string good_spec =
    R"({"opstype":"update","osversion":"8.2","concurrent":2,"downloadurl":"https://d/x",)"
    R"("checksum":"c1","cacert":"ca","clientcert":"cert","clientkey":"KEY-SECRET"})";

// The spec starts at column 23, after 22 characters of wrapper: null in its place ends at column
// 26.
std::string with_spec(std::string_view spec) {
    return std::string(R"({"metadata":{},"spec":)") + std::string(spec) + "}";
}

// The spec with `key`'s value text replaced.
std::string spec_with(std::string_view key, std::string_view value) {
    std::string spec = good_spec;
    // The quotes and the colon are part of the search, so a key's name inside a value or a longer
    // key does not match. `key` must be one of good_spec's keys, as the position found is used
    // directly.
    const std::size_t key_at = spec.find(std::string("\"") + std::string(key) + "\":");
    // Three is for the two quotes and the colon. For "concurrent", found at offset 38, the value
    // starts at 38 + 10 + 3 = 51.
    const std::size_t value_at = key_at + key.size() + 3;
    // The value ends at the next comma or closing brace, the brace serving the last key. This
    // holds as long as no value in good_spec contains either character.
    const std::size_t value_end = spec.find_first_of(",}", value_at);
    spec.replace(value_at, value_end - value_at, value);
    return spec;
}

// One rejected input. `display` is the complete error text with line and column, not just the
// message.
struct FaultRow {
    const char* name;
    std::string input;
    const char* display;
};

TEST(nodeos_reader, reports_shape_faults_with_message_and_position) {
    // Keys are case-sensitive, so "Spec" is skipped as unknown and `spec` is then missing. A
    // repeated key is refused as soon as its name is read, at column 185, before the second value.
    // The value of concurrent starts at column 74, so "2" with its quotes ends at 76 and
    // 2147483648 at 83. That number is one past the 32-bit range and is called an invalid value,
    // while 2.0 is an invalid type although it is whole.
    const FaultRow rows[] = {
        {"both metadata and spec absent reports metadata only", "{}",
         "missing field `metadata` at line 1 column 2"},
        {"a capitalised Spec key is skipped", R"({"metadata":{},"Spec":)" + good_spec + "}",
         "missing field `spec` at line 1 column 179"},
        {"spec of null", with_spec("null"),
         "invalid type: null, expected struct NodeOSSpec at line 1 column 26"},
        {"spec given as a string", with_spec(R"("x")"),
         "invalid type: string \"x\", expected struct NodeOSSpec at line 1 column 25"},
        {"spec twice, both valid", R"({"metadata":{},"spec":)" + good_spec + R"(,"spec":)" +
                                       good_spec + "}",
         "duplicate field `spec` at line 1 column 185"},
        {"first missing spec field in declaration order",
         with_spec(R"({"opstype":"update","concurrent":1,"downloadurl":"","checksum":"",)"
                   R"("cacert":"","clientcert":""})"),
         "missing field `osversion` at line 1 column 116"},
        {"concurrent as a string", with_spec(spec_with("concurrent", R"("2")")),
         "invalid type: string \"2\", expected i32 at line 1 column 76"},
        {"concurrent as 2.0", with_spec(spec_with("concurrent", "2.0")),
         "invalid type: floating point `2.0`, expected i32 at line 1 column 76"},
        {"concurrent beyond the 32-bit range", with_spec(spec_with("concurrent", "2147483648")),
         "invalid value: integer `2147483648`, expected i32 at line 1 column 83"},
        {"concurrent as null", with_spec(spec_with("concurrent", "null")),
         "invalid type: null, expected i32 at line 1 column 77"},
        {"opstype as null", with_spec(spec_with("opstype", "null")),
         "invalid type: null, expected a string at line 1 column 37"},
        {"status as a string", R"({"metadata":{},"spec":)" + good_spec + R"(,"status":"done"})",
         "invalid type: string \"done\", expected struct NodeOSStatus at line 1 column 194"},
        {"a number in place of the object", "7",
         "invalid type: integer `7`, expected struct NodeOS at line 1 column 1"},
        {"array form holding only metadata and spec", "[{}," + good_spec + "]",
         "invalid length 2, expected struct NodeOS with 3 elements at line 1 column 161"},
        {"array form with an extra element", "[{}," + good_spec + ",null,1]",
         "invalid length 4, expected struct NodeOS with 3 elements at line 1 column 168"},
        {"metadata of the wrong type",
         R"({"metadata":"m","spec":)" + good_spec + "}",
         "invalid type: string \"m\", expected struct ObjectMeta at line 1 column 15"},
        {"label value that is not text", R"({"metadata":{"labels":{"a":1}}})",
         "invalid type: integer `1`, expected a string at line 1 column 28"},
    };
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = crd::decode_nodeos(row.input);
        // A row that is accepted by mistake ends the test here, because error() may only be read
        // from a failed result.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), row.display);
    }
}

TEST(nodeos_reader, reads_an_object_with_empty_metadata_and_no_status) {
    // apiVersion and kind have the wrong JSON types on purpose: they are skipped whatever they
    // hold, so they cannot make the object fail.
    auto result = crd::decode_nodeos(R"({"apiVersion":7,"kind":["Other"],"metadata":{},"spec":)" +
                                     good_spec + "}");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_FALSE(result->metadata.name.has_value());
    EXPECT_FALSE(result->metadata.namespace_name.has_value());
    EXPECT_FALSE(result->status.has_value());
    const crd::NodeOSSpec& spec = result->spec;
    EXPECT_EQ(spec.opstype, "update");
    EXPECT_EQ(spec.osversion, "8.2");
    EXPECT_EQ(spec.concurrent, 2);
    EXPECT_EQ(spec.downloadurl, "https://d/x");
    EXPECT_EQ(spec.checksum, "c1");
    EXPECT_EQ(spec.cacert, "ca");
    EXPECT_EQ(spec.clientcert, "cert");
    EXPECT_EQ(spec.clientkey, "KEY-SECRET");
}

TEST(nodeos_reader, reads_values_at_the_edges) {
    struct Row {
        const char* name;
        std::string input;
        bool has_status;
        std::int32_t concurrent;
    };
    // A null status is the same as none, but an empty object is a status without a phase, and a
    // null phase reads the same way. The reader checks only that concurrent fits in 32 bits: zero
    // and negative numbers pass, so limits on their meaning have to be applied by whoever uses the
    // value. Array form must keep its third element, and null stands there for no status.
    const Row rows[] = {
        {"status null", R"({"metadata":{},"spec":)" + good_spec + R"(,"status":null})", false, 2},
        {"empty status", R"({"metadata":{},"spec":)" + good_spec + R"(,"status":{}})", true, 2},
        {"phase null", R"({"metadata":{},"spec":)" + good_spec + R"(,"status":{"phase":null}})",
         true, 2},
        {"concurrent -1", with_spec(spec_with("concurrent", "-1")), false, -1},
        {"concurrent 0", with_spec(spec_with("concurrent", "0")), false, 0},
        {"concurrent at the top of the range", with_spec(spec_with("concurrent", "2147483647")),
         false, 2147483647},
        {"empty opstype", with_spec(spec_with("opstype", R"("")")), false, 2},
        {"array form with every field", "[{}," + good_spec + ",null]", false, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = crd::decode_object<NodeOS>(row.input);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->status.has_value(), row.has_status);
        // The phase may be looked at only when a status exists. In the rows that have one, it must
        // be empty.
        if (row.has_status) {
            EXPECT_FALSE(result->status->phase.has_value());
        }
        EXPECT_EQ(result->spec.concurrent, row.concurrent);
    }
}

TEST(nodeos_debug_text, shows_every_field_but_the_client_key) {
    auto object = crd::decode_nodeos(R"({"metadata":{"name":"web","namespace":"prod"},"spec":)" +
                                     good_spec + R"(,"status":{"phase":"run"}})");
    ASSERT_TRUE(object.has_value());
    const std::string text = crd::debug_text(*object);
    // The key's text must not occur anywhere in the output. This check stands apart from the full
    // comparison below, so it still guards the secret when someone updates the expected text.
    EXPECT_EQ(text.find("KEY-SECRET"), std::string::npos);
    // The whole text is compared, so adding, renaming or reordering a field in the metadata, spec
    // or status fails here. Absent values are printed as None, and the client key keeps its place
    // with a fixed marker.
    EXPECT_EQ(
        text,
        "NodeOS { metadata: ObjectMeta { annotations: None, creation_timestamp: None, "
        "deletion_grace_period_seconds: None, deletion_timestamp: None, finalizers: None, "
        "generate_name: None, generation: None, labels: None, managed_fields: None, "
        "name: Some(\"web\"), namespace: Some(\"prod\"), owner_references: None, "
        "resource_version: None, self_link: None, uid: None }, "
        "spec: NodeOSSpec { opstype: \"update\", osversion: \"8.2\", concurrent: 2, "
        "downloadurl: \"https://d/x\", checksum: \"c1\", cacert: \"ca\", clientcert: \"cert\", "
        "clientkey: \"<redacted>\" }, status: Some(NodeOSStatus { phase: Some(\"run\") }) }");
}

TEST(nodeos_identity, names_the_resource_and_its_paths) {
    EXPECT_EQ(NodeOS::identity.kind, "NodeOS");
    // The plural is simply the lower-case kind with an "s" added. It is the last part of the paths
    // below, so it has to match the name the API server serves.
    EXPECT_EQ(NodeOS::identity.plural, "nodeoss");
    EXPECT_EQ(NodeOS::identity.version, "v1");
    EXPECT_EQ(NodeOS::identity.scope, crd::Scope::Namespaced);
    // Without a namespace the path has no namespaces part, which in the Kubernetes API addresses
    // the objects of all namespaces.
    EXPECT_EQ(crd::collection_path(NodeOS::identity, std::nullopt),
              "/apis/upgrade.nodeos.dev/v1/nodeoss");
    EXPECT_EQ(crd::collection_path(NodeOS::identity, "prod"),
              "/apis/upgrade.nodeos.dev/v1/namespaces/prod/nodeoss");
}

}  // namespace
