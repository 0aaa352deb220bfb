/*
 * Checks how a NodeInstance is read from JSON, in object and in array form, and how it is printed
 * and addressed. The instance helper wraps a spec in a complete object, and good_spec is the valid
 * spec that tests start from. The fault table compares messages with their columns, so the length
 * of the helper's prefix and of good_spec is part of the expected results. Both
 * decode_nodeinstance and decode_object are used.
 */
#include <gtest/gtest.h>

#include <string>

#include "crd/decode_object.hpp"
#include "crd/nodeinstance.hpp"

namespace {

using crd::NodeInstance;

// The text before the spec is 33 characters long, so a spec starts at column 34: a spec of null
// ends at column 37, as the fault table expects. `rest` lands between the spec and the closing
// brace and must bring its own leading comma.
std::string instance(std::string_view spec, std::string_view rest = "") {
    return std::string(R"({"metadata":{"name":"n1"},"spec":)") + std::string(spec) +
           std::string(rest) + "}";
}

// These 79 characters count in the "status as a number" row: 33 for the prefix, 79 here and 11 for
// the added key and digit give column 123.
const std::string good_spec =
    R"({"hostname":"h1","status":"idle","upversion":"8.1","version":"8.0","upcount":3})";

TEST(nodeinstance_reader, reports_shape_faults_with_message_and_position) {
    struct Row {
        const char* name;
        std::string input;
        const char* display;
    };
    // With several fields absent, the first in declaration order is named, so status comes before
    // upcount. Array forms have a fixed length, and absent trailing elements are an error even for
    // the optional status. A floating point number is refused for upcount rather than cut to 2.
    const Row rows[] = {
        {"hostname absent although never used",
         instance(R"({"status":"idle","upversion":"","version":"","upcount":0})"),
         "missing field `hostname` at line 1 column 90"},
        {"status and upcount absent reports status",
         instance(R"({"hostname":"h","upversion":"","version":""})"),
         "missing field `status` at line 1 column 77"},
        {"upcount as 2.5", instance(R"({"hostname":"h","status":"idle","upversion":"",)"
                                    R"("version":"","upcount":2.5})"),
         "invalid type: floating point `2.5`, expected i32 at line 1 column 106"},
        {"upcount as the string 3", instance(R"({"hostname":"h","status":"idle","upversion":"",)"
                                             R"("version":"","upcount":"3"})"),
         "invalid type: string \"3\", expected i32 at line 1 column 106"},
        {"spec of null", instance("null"),
         "invalid type: null, expected struct NodeInstanceSpec at line 1 column 37"},
        {"status as a number", instance(good_spec, R"(,"status":1)"),
         "invalid type: integer `1`, expected struct NodeInstanceStatus at line 1 column 123"},
        {"array form too short", "[{}]",
         "invalid length 1, expected struct NodeInstance with 3 elements at line 1 column 4"},
        {"spec array form too short", instance(R"(["h","idle"])"),
         "invalid length 2, expected struct NodeInstanceSpec with 5 elements at line 1 column 45"},
        {"top-level boolean", "false",
         "invalid type: boolean `false`, expected struct NodeInstance at line 1 column 5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = crd::decode_nodeinstance(row.input);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), row.display);
    }
}

TEST(nodeinstance_reader, reads_state_words_and_counters_as_they_are) {
    // Values are taken as they stand: the space after "idle" is not trimmed, so the word no longer
    // equals state_idle, and a negative counter is accepted. A foreign kind and apiVersion are not
    // refused either.
    auto result = crd::decode_object<NodeInstance>(instance(
        R"({"hostname":"h1","status":"idle ","upversion":"8.1","version":"8.0","upcount":-7})",
        R"(,"status":{"message":"x"},"kind":"Whatever","apiVersion":"other/v9")"));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->metadata.name, "n1");
    EXPECT_EQ(result->spec.hostname, "h1");
    EXPECT_EQ(result->spec.status, "idle ");
    EXPECT_NE(result->spec.status, crd::state_idle);
    EXPECT_EQ(result->spec.upversion, "8.1");
    EXPECT_EQ(result->spec.version, "8.0");
    EXPECT_EQ(result->spec.upcount, -7);
    ASSERT_TRUE(result->status.has_value());
    // An object with only unknown keys still makes a status, just one without a phase.
    EXPECT_FALSE(result->status->phase.has_value());
}

TEST(nodeinstance_reader, reads_the_full_array_form) {
    // Elements go by position: metadata, spec, status, and inside the spec hostname, status,
    // upversion, version, upcount. The outer array may mix forms, here an array for the spec and
    // objects around it.
    auto result = crd::decode_nodeinstance(R"([{},["h","updating","9","8",0],{"phase":"p"}])");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->spec.status, crd::state_updating);
    EXPECT_EQ(result->status->phase, "p");
}

TEST(nodeinstance_debug_text, shows_spec_and_status) {
    auto result = crd::decode_nodeinstance(instance(good_spec));
    ASSERT_TRUE(result.has_value());
    const std::string text = crd::debug_text(*result);
    // Only the part from the spec to the end is searched for, so the test does not depend on how
    // the metadata is printed.
    EXPECT_NE(text.find("spec: NodeInstanceSpec { hostname: \"h1\", status: \"idle\", "
                        "upversion: \"8.1\", version: \"8.0\", upcount: 3 }, status: None }"),
              std::string::npos)
        << text;
}

TEST(nodeinstance_identity, names_the_resource_and_its_paths) {
    EXPECT_EQ(NodeInstance::identity.kind, "NodeInstance");
    EXPECT_EQ(NodeInstance::identity.plural, "nodeinstances");
    EXPECT_EQ(NodeInstance::identity.api_version, "upgrade.nodeos.dev/v1");
    // The namespace is put into the path as given: the space is not percent-encoded at this stage.
    EXPECT_EQ(crd::collection_path(NodeInstance::identity, "my ns"),
              "/apis/upgrade.nodeos.dev/v1/namespaces/my ns/nodeinstances");
}

}  // namespace
