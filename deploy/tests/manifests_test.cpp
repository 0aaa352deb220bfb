// The manifests against what the operator does: the ClusterRole grants exactly the verbs the
// operator's requests need, the binding gives them to the account the Deployment runs as, and the
// resource definitions require and type the fields the operator's reader requires.
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_role_grants.hpp"
#include "yaml_json.hpp"

namespace ship_test {
namespace {

const std::string deploy_dir = NODEOS_DEPLOY_DIR;
constexpr const char* group = "upgrade.nodeos.dev";

// Every request the operator sends, as an RBAC verb: the paged list and the watch of NodeOS in
// all namespaces (loop), the list of NodeInstance in one namespace (counting, dispatch) and the
// merge patch of one NodeInstance (dispatch).
const Grants verbs_the_operator_uses{
    {"upgrade.nodeos.dev/nodeoss", {"list", "watch"}},
    {"upgrade.nodeos.dev/nodeinstances", {"list", "patch"}},
};

// Makes comparisons independent of order and repetition. An absent sequence gives an empty set, so
// the comparison fails with a readable message.
std::set<std::string> as_set(const YAML::Node& sequence) {
    std::set<std::string> values;
    for (const auto& item : sequence) values.insert(item.as<std::string>());
    return values;
}

TEST(ClusterRole, grants_exactly_the_verbs_the_operator_uses) {
    const YAML::Node role = load_documents_file(deploy_dir + "/rbac/cluster_role.yaml").at(0);
    ASSERT_EQ(role["kind"].as<std::string>(), "ClusterRole");

    // granted_by looks at groups, resources and verbs alone, so these two keys must be checked on
    // the rules themselves: a rule narrowed by resourceNames would otherwise pass for a full
    // grant.
    for (const auto& rule : role["rules"]) {
        EXPECT_FALSE(rule["nonResourceURLs"]) << "the operator requests no non-resource URL";
        EXPECT_FALSE(rule["resourceNames"]) << "the operator works on objects of any name";
        // Each rule must name this one group, so a wildcard or an additional group fails.
        EXPECT_EQ(as_set(rule["apiGroups"]), std::set<std::string>{group});
    }
    // Not const, because operator[] below adds an empty set for a resource the role lacks, which
    // turns a missing grant into a failed expectation. The added sets hold no verbs, so the second
    // loop passes over them.
    Grants granted = granted_by(role);
    for (const auto& [resource, verbs] : verbs_the_operator_uses) {
        for (const std::string& verb : verbs) {
            EXPECT_TRUE(granted[resource].contains(verb)) << "missing: " << verb << " " << resource;
        }
    }
    for (const auto& [resource, verbs] : granted) {
        for (const std::string& verb : verbs) {
            // The expected map is const and has no operator[], so contains guards at() against a
            // resource the operator does not use.
            EXPECT_TRUE(verbs_the_operator_uses.contains(resource) && verbs_the_operator_uses.at(resource).contains(verb))
                << "more than needed: " << verb << " " << resource;
        }
    }
}

TEST(ClusterRole, is_bound_to_the_account_the_deployment_runs_as) {
    // Reads the separate source files, not the rendered kustomization, so the names and namespaces
    // must agree before kubectl touches them.
    const YAML::Node binding = load_documents_file(deploy_dir + "/rbac/cluster_role_binding.yaml").at(0);
    const YAML::Node account = load_documents_file(deploy_dir + "/rbac/service_account.yaml").at(0);
    const YAML::Node role = load_documents_file(deploy_dir + "/rbac/cluster_role.yaml").at(0);
    const YAML::Node deployment = load_documents_file(deploy_dir + "/manager/deployment.yaml").at(0);

    EXPECT_EQ(binding["roleRef"]["kind"].as<std::string>(), "ClusterRole");
    EXPECT_EQ(binding["roleRef"]["name"].as<std::string>(), role["metadata"]["name"].as<std::string>());
    // Exactly one subject: a second one would give the operator's rights to another account. The
    // assertion also protects the index below.
    ASSERT_EQ(binding["subjects"].size(), 1u);
    const YAML::Node subject = binding["subjects"][0];
    EXPECT_EQ(subject["kind"].as<std::string>(), "ServiceAccount");
    EXPECT_EQ(subject["name"].as<std::string>(), account["metadata"]["name"].as<std::string>());
    EXPECT_EQ(subject["namespace"].as<std::string>(), account["metadata"]["namespace"].as<std::string>());
    EXPECT_EQ(deployment["spec"]["template"]["spec"]["serviceAccountName"].as<std::string>(),
              account["metadata"]["name"].as<std::string>());
    // A Pod names its service account without a namespace and gets the one in its own, so equal
    // names are not enough and the namespaces must match too.
    EXPECT_EQ(deployment["metadata"]["namespace"].as<std::string>(), account["metadata"]["namespace"].as<std::string>());
}

// A file that cannot be opened yields an empty string, not an exception; the caller has to check
// for that.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The sizing guide and the install guide name the request and the limit the Deployment carries,
// so one cannot change without the others.
TEST(Deployment, carries_the_resources_the_guides_size) {
    const YAML::Node deployment = load_documents_file(deploy_dir + "/manager/deployment.yaml").at(0);
    const YAML::Node resources = deployment["spec"]["template"]["spec"]["containers"][0]["resources"];
    // The key and the closing code quote are part of the searched text, so a request of 10 is not
    // found inside a guide's "cpu: 100m".
    const std::string figures[] = {"`cpu: " + resources["requests"]["cpu"].as<std::string>() + "`",
                                   "`memory: " + resources["requests"]["memory"].as<std::string>() + "`",
                                   "`memory: " + resources["limits"]["memory"].as<std::string>() + "`"};
    for (const std::string& guide : {deploy_dir + "/../docs/operations.md", deploy_dir + "/README.md"}) {
        const std::string text = read_text(guide);
        // Tells an unreadable guide apart from one that lacks a figure.
        ASSERT_FALSE(text.empty()) << guide;
        for (const std::string& figure : figures) EXPECT_NE(text.find(figure), std::string::npos) << guide << ": " << figure;
    }
}

struct FieldType {
    std::string type;
    std::string format;  // empty: none
};

// What one definition file must declare. The two tests that loop over these entries check the
// identity and the spec schema, so a new spec field needs an entry here as well as in the
// definition.
struct CrdExpectation {
    std::string file;
    std::string kind;
    std::string plural;
    std::map<std::string, FieldType> spec_fields;  // all required, as the reader requires them
};

const std::vector<CrdExpectation> crd_expectations{
    {"crds/nodeos.yaml", "NodeOS", "nodeoss",
     {{"opstype", {"string", ""}},
      {"osversion", {"string", ""}},
      {"concurrent", {"integer", "int32"}},
      {"downloadurl", {"string", ""}},
      {"checksum", {"string", ""}},
      {"cacert", {"string", ""}},
      {"clientcert", {"string", ""}},
      {"clientkey", {"string", ""}}}},
    {"crds/nodeinstance.yaml", "NodeInstance", "nodeinstances",
     {{"hostname", {"string", ""}},
      {"status", {"string", ""}},
      {"upversion", {"string", ""}},
      {"version", {"string", ""}},
      {"upcount", {"integer", "int32"}}}},
};

TEST(CustomResourceDefinitions, name_the_identity_the_operator_requests) {
    for (const CrdExpectation& expected : crd_expectations) {
        SCOPED_TRACE(expected.file);
        const YAML::Node crd = load_documents_file(deploy_dir + "/" + expected.file).at(0);
        EXPECT_EQ(crd["apiVersion"].as<std::string>(), "apiextensions.k8s.io/v1");
        // Kubernetes requires this form of name, for example nodeoss.upgrade.nodeos.dev.
        EXPECT_EQ(crd["metadata"]["name"].as<std::string>(), expected.plural + "." + group);
        const YAML::Node spec = crd["spec"];
        EXPECT_EQ(spec["group"].as<std::string>(), group);
        EXPECT_EQ(spec["scope"].as<std::string>(), "Namespaced");
        EXPECT_EQ(spec["names"]["kind"].as<std::string>(), expected.kind);
        EXPECT_EQ(spec["names"]["plural"].as<std::string>(), expected.plural);
        EXPECT_GE(spec["names"]["shortNames"].size(), 1u);
        // With a single version, index 0 is the one that is both served and stored; the tests that
        // read the schema through versions[0] rely on this too.
        ASSERT_EQ(spec["versions"].size(), 1u);
        EXPECT_EQ(spec["versions"][0]["name"].as<std::string>(), "v1");
        EXPECT_TRUE(spec["versions"][0]["served"].as<bool>());
        EXPECT_TRUE(spec["versions"][0]["storage"].as<bool>());
    }
}

TEST(CustomResourceDefinitions, require_and_type_every_spec_field_the_reader_requires) {
    for (const CrdExpectation& expected : crd_expectations) {
        SCOPED_TRACE(expected.file);
        const YAML::Node crd = load_documents_file(deploy_dir + "/" + expected.file).at(0);
        const YAML::Node schema = crd["spec"]["versions"][0]["schema"]["openAPIV3Schema"];
        // Without this, an object with no spec at all would be accepted, since the required list
        // inside spec applies only when spec is present.
        EXPECT_EQ(as_set(schema["required"]), std::set<std::string>{"spec"});
        const YAML::Node spec = schema["properties"]["spec"];
        std::set<std::string> wanted;
        for (const auto& [name, type] : expected.spec_fields) {
            wanted.insert(name);
            SCOPED_TRACE(name);
            const YAML::Node property = spec["properties"][name];
            // Stops the test at the first missing field, so the lookups below work on a real node
            // and the count at the end can be trusted to mean what it says.
            ASSERT_TRUE(property) << "no schema for the field";
            EXPECT_EQ(property["type"].as<std::string>(), type.type);
            // An absent format reads as empty, which matches the table's "none"; a format the
            // table does not expect fails.
            EXPECT_EQ(property["format"].as<std::string>(""), type.format);
            if (type.format == "int32") {
                // API servers before 1.36 do not range-check the format: only the bounds refuse
                // a value the operator's 32-bit reader cannot take.
                EXPECT_EQ(property["minimum"].as<std::int64_t>(0), -2147483648LL);
                // The fallback of 0 makes a missing bound fail the comparison, as it differs from
                // both limits.
                EXPECT_EQ(property["maximum"].as<std::int64_t>(0), 2147483647LL);
            }
        }
        EXPECT_EQ(as_set(spec["required"]), wanted);
        // Each wanted field was found above, so an equal count means that there are no others.
        EXPECT_EQ(spec["properties"].size(), wanted.size()) << "a spec field the operator does not know";
        EXPECT_EQ(schema["properties"]["status"]["properties"]["phase"]["type"].as<std::string>(), "string");
    }
}

TEST(CustomResourceDefinitions, nodeinstance_columns_show_host_state_version_target_and_phase) {
    const YAML::Node crd = load_documents_file(deploy_dir + "/crds/nodeinstance.yaml").at(0);
    // Keyed by path, since the paths are what is checked: a column may be renamed or added, but
    // losing one of the five fails. The titles are stored and not compared.
    std::map<std::string, std::string> columns;
    for (const auto& column : crd["spec"]["versions"][0]["additionalPrinterColumns"]) {
        columns[column["jsonPath"].as<std::string>()] = column["name"].as<std::string>();
    }
    for (const char* path : {".spec.hostname", ".spec.status", ".spec.version", ".spec.upversion", ".status.phase"}) {
        EXPECT_TRUE(columns.contains(path)) << path;
    }
}

}  // namespace
}  // namespace ship_test
