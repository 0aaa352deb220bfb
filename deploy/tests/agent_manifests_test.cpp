// The node agent's manifests: its Role and ClusterRole grant exactly what the agent's requests
// need, the bindings give them to the account the DaemonSet runs as, and the DaemonSet hands the
// agent its node's name and its node group.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cluster_role_grants.hpp"
#include "yaml_json.hpp"

namespace ship_test {
namespace {

const std::string agent_dir = std::string(NODEOS_DEPLOY_DIR) + "/agent";

YAML::Node load(const std::string& file) { return load_documents_file(agent_dir + "/" + file).at(0); }

struct RoleExpectation {
    std::string file;
    std::string kind;
    Grants verbs;
};

// Registration (create), its own object by a field selector (list, watch; get for a direct
// read), guarded spec patches, phase writes through the status subresource, the group's NodeOS;
// and for the drain: its Node, the Node's pods cluster-wide, and evictions.
const RoleExpectation role_expectations[] = {
    {"role.yaml", "Role",
     {{"upgrade.nodeos.dev/nodeinstances", {"get", "list", "watch", "create", "patch"}},
      {"upgrade.nodeos.dev/nodeinstances/status", {"patch"}},
      {"upgrade.nodeos.dev/nodeoss", {"get", "list", "watch"}}}},
    {"cluster_role.yaml", "ClusterRole",
     {{"/nodes", {"get", "patch"}}, {"/pods", {"get", "list"}}, {"/pods/eviction", {"create"}}}},
};

TEST(AgentRbac, grants_exactly_what_the_agent_uses_and_never_delete) {
    for (const RoleExpectation& expected : role_expectations) {
        SCOPED_TRACE(expected.file);
        const YAML::Node role = load(expected.file);
        EXPECT_EQ(role["kind"].as<std::string>(), expected.kind);
        for (const auto& rule : role["rules"]) EXPECT_FALSE(rule["nonResourceURLs"]);
        EXPECT_EQ(granted_by(role), expected.verbs);
    }
}

TEST(AgentRbac, bindings_name_the_account_the_daemonset_runs_as) {
    const YAML::Node account = load("service_account.yaml");
    const YAML::Node daemonset = load("daemonset.yaml");
    const std::string account_name = account["metadata"]["name"].as<std::string>();
    const std::string account_namespace = account["metadata"]["namespace"].as<std::string>();
    for (const auto& [binding_file, role_file] : {std::pair{"role_binding.yaml", "role.yaml"},
                                                  std::pair{"cluster_role_binding.yaml", "cluster_role.yaml"}}) {
        SCOPED_TRACE(binding_file);
        const YAML::Node binding = load(binding_file);
        const YAML::Node role = load(role_file);
        EXPECT_EQ(binding["roleRef"]["kind"].as<std::string>(), role["kind"].as<std::string>());
        EXPECT_EQ(binding["roleRef"]["name"].as<std::string>(), role["metadata"]["name"].as<std::string>());
        ASSERT_EQ(binding["subjects"].size(), 1u);
        EXPECT_EQ(binding["subjects"][0]["name"].as<std::string>(), account_name);
        EXPECT_EQ(binding["subjects"][0]["namespace"].as<std::string>(), account_namespace);
    }
    EXPECT_EQ(load("role.yaml")["metadata"]["namespace"].as<std::string>(), account_namespace);
    EXPECT_EQ(daemonset["metadata"]["namespace"].as<std::string>(), account_namespace);
    EXPECT_EQ(daemonset["spec"]["template"]["spec"]["serviceAccountName"].as<std::string>(), account_name);
}

TEST(AgentDaemonSet, takes_the_node_name_and_the_node_group_from_the_downward_api) {
    const YAML::Node container = load("daemonset.yaml")["spec"]["template"]["spec"]["containers"][0];
    std::map<std::string, std::string> field_refs;
    for (const auto& variable : container["env"])
        if (variable["valueFrom"] && variable["valueFrom"]["fieldRef"])
            field_refs[variable["name"].as<std::string>()] = variable["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>();
    EXPECT_EQ(field_refs["NODE_NAME"], "spec.nodeName");
    EXPECT_EQ(field_refs["NODEOS_NAMESPACE"], "metadata.namespace");
    std::set<std::string> args;
    for (const auto& arg : container["args"]) args.insert(arg.as<std::string>().substr(0, arg.as<std::string>().find('=')));
    for (const char* flag : {"--state-dir", "--installer", "--host-root"}) EXPECT_TRUE(args.contains(flag)) << flag;
}

}  // namespace
}  // namespace ship_test
