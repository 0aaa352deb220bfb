// The schema step without a server: the shipped definitions as read, pruning, validation and the
// bookkeeping of managedFields, on the cases the API table cannot reach cheaply.
#include "crd_schema.hpp"
#include "managed_fields.hpp"
#include "pruning.hpp"
#include "schema_validation.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace testcluster {
namespace {

namespace json = boost::json;

// Reads the definitions once, on the first call, and keeps them for the life of the process, so
// the returned reference stays valid. The result is dereferenced unchecked; the test below reports
// the error text if reading fails.
const SchemaNode& shipped_schema(Resource resource) {
    static const CrdSet crds = *CrdSet::shipped();
    return crds.of(resource).schema;
}

TEST(Schema, the_shipped_definitions_are_compiled_in_with_their_bounds_and_status_subresource) {
    auto crds = CrdSet::shipped();
    ASSERT_TRUE(crds) << crds.error();
    for (Resource resource : all_resources) EXPECT_TRUE(crds->of(resource).status_subresource);
    const SchemaNode* concurrent = crds->of(Resource::NodeOS).schema.property("spec")->property("concurrent");
    ASSERT_NE(concurrent, nullptr);
    EXPECT_EQ(concurrent->format, "int32");
    // The bounds are held as doubles, which represent both ends of the 32-bit range exactly.
    EXPECT_EQ(concurrent->minimum, -2147483648.0);
    EXPECT_EQ(concurrent->maximum, 2147483647.0);
    // Two kinds of bad input must be refused: well-formed YAML that describes another kind, and
    // text that is not complete YAML.
    EXPECT_FALSE(parse_crd("kind: ConfigMap", "x.yaml"));
    EXPECT_FALSE(parse_crd("{", "broken.yaml"));
}

TEST(Schema, pruning_reports_unknown_fields_and_drops_nulls_where_not_nullable) {
    // An unknown object is reported once by its own path, so x with a child y gives spec.x and not
    // spec.x.y. Nulls that are dropped are not reported as unknown. A whole number written as 3.0
    // becomes the integer 3, while 2.5 passes through unchanged for validation to reject.
    const struct {
        const char* name;
        const char* object;
        const char* pruned;
        std::vector<std::string> unknown;
    } rows[] = {
        {"nested unknown", R"({"spec":{"hostname":"h","x":{"y":1}},"z":1})", R"({"spec":{"hostname":"h"}})", {"spec.x", "z"}},
        {"metadata unknown", R"({"metadata":{"name":"a","foo":1}})", R"({"metadata":{"name":"a"}})", {"metadata.foo"}},
        {"null dropped", R"({"spec":{"upcount":null,"hostname":"h"}})", R"({"spec":{"hostname":"h"}})", {}},
        {"nullable kept", R"({"status":{"phase":null}})", R"({"status":{"phase":null}})", {}},
        {"whole float", R"({"spec":{"upcount":3.0}})", R"({"spec":{"upcount":3}})", {}},
        {"fraction kept for validation", R"({"spec":{"upcount":2.5}})", R"({"spec":{"upcount":2.5}})", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json::value object = json::parse(row.object);
        auto unknown = prune_object(object, shipped_schema(Resource::NodeInstance));
        // Sorting makes the comparison independent of the order in which pruning meets the fields.
        std::sort(unknown.begin(), unknown.end());
        EXPECT_EQ(unknown, row.unknown);
        EXPECT_EQ(object, json::parse(row.pruned));  // an integer never equals a double here
    }
}

TEST(Schema, validation_reports_every_cause_and_range_checks_the_format_only_from_1_36) {
    // Leaves out upcount, so that each row can add its own value to an otherwise complete spec.
    const std::string valid_spec = R"("hostname":"h","status":"idle","upversion":"1","version":"1")";
    // The value -2147483649 is one below the 32-bit minimum. It breaks the bound and, under V1_36,
    // the format too, giving two causes for one field, whereas the far larger value under V1_35
    // gives one. The value 18446744073709551615 does not fit a signed 64-bit integer and must
    // still end as an ordinary bounds cause.
    const struct {
        const char* name;
        std::string object;
        Emulation emulation;
        std::vector<std::string> causes;  // "reason field"
    } rows[] = {
        {"valid", "{\"spec\":{" + valid_spec + ",\"upcount\":0}}", Emulation::V1_35, {}},
        {"no spec", "{}", Emulation::V1_35, {"FieldValueRequired spec"}},
        {"spec not an object", R"({"spec":[1]})", Emulation::V1_35, {"FieldValueTypeInvalid spec"}},
        {"bounds", "{\"spec\":{" + valid_spec + ",\"upcount\":9223372036854775807}}", Emulation::V1_35,
         {"FieldValueInvalid spec.upcount"}},
        {"bounds and format", "{\"spec\":{" + valid_spec + ",\"upcount\":-2147483649}}", Emulation::V1_36,
         {"FieldValueInvalid spec.upcount", "FieldValueTypeInvalid spec.upcount"}},
        {"beyond 64 bits", "{\"spec\":{" + valid_spec + ",\"upcount\":18446744073709551615}}", Emulation::V1_35,
         {"FieldValueInvalid spec.upcount"}},
        {"two faults", R"({"spec":{"hostname":1,"status":"idle","upversion":"1","version":"1"}})", Emulation::V1_35,
         {"FieldValueRequired spec.upcount", "FieldValueTypeInvalid spec.hostname"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> causes;
        for (const FieldCause& cause : validate_value(json::parse(row.object), shipped_schema(Resource::NodeInstance), "",
                                                      row.emulation))
            causes.push_back(cause.reason + " " + cause.field);
        // The causes are compared unsorted, so their order is part of the expectation: in the last
        // row the missing field comes before the wrong type.
        EXPECT_EQ(causes, row.causes);
    }
}

TEST(Schema, managed_fields_pass_changed_fields_to_their_writer_and_release_removed_ones) {
    const FieldWriter creator{"kubectl", false, true};
    const FieldWriter agent{"agent", false, true};
    json::value first = json::parse(R"({"metadata":{"name":"n"},"spec":{"status":"idle","upcount":0},"status":{"phase":"x"}})");
    // A null previous object stands for a creation, so every spec field goes to the creator. The
    // "." entry stands for spec itself. Neither status nor the metadata name is recorded.
    record_managed_fields(nullptr, first, creator, "upgrade.nodeos.dev/v1", "T1");
    EXPECT_EQ(first.at_pointer("/metadata/managedFields/0/fieldsV1"),
              json::parse(R"({"f:spec":{".":{},"f:status":{},"f:upcount":{}}})"));

    json::value second = json::parse(R"({"metadata":{"name":"n"},"spec":{"status":"updating"}})");
    // The new object was parsed without managedFields, so the creator's entry is copied in first;
    // the second call needs it to move and release fields.
    second.as_object()["metadata"].as_object()["managedFields"] = first.at_pointer("/metadata/managedFields");
    record_managed_fields(&first, second, agent, "upgrade.nodeos.dev/v1", "T2");
    const json::array& entries = second.at_pointer("/metadata/managedFields").as_array();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].at("fieldsV1"), json::parse(R"({"f:spec":{".":{}}})"));  // upcount removed, status taken
    EXPECT_EQ(entries[1].at("manager").as_string(), "agent");
    EXPECT_EQ(entries[1].at("time").as_string(), "T2");
    // The agent gets only the field whose value it changed. The "." entry stays with the creator,
    // because spec itself already existed.
    EXPECT_EQ(entries[1].at("fieldsV1"), json::parse(R"({"f:spec":{"f:status":{}}})"));
    // An explicit manager name wins. Without one, the part of the user agent before the slash is
    // used, and with neither the result is empty.
    EXPECT_EQ(manager_of("", "kubectl/v1.32.0 (linux/amd64)"), "kubectl");
    EXPECT_EQ(manager_of("mine", "kubectl/v1.32.0"), "mine");
    EXPECT_EQ(manager_of("", ""), "");
}

}  // namespace
}  // namespace testcluster
