// Node groups side by side: the shipped group (deploy/agent) and two more made the way
// deploy/README.md documents (an overlay that sets `namespace:` and runs group/ again), applied
// one after another. No cluster-wide name is shared, every group's account keeps its rights after
// the other groups' applies, and each DaemonSet, as the test API server stores it from
// `kubectl apply`, selects its own group's nodes and has a state folder of its own.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "account_rights.hpp"
#include "child_process.hpp"
#include "cluster_role_grants.hpp"
#include "testcluster/test_cluster.hpp"
#include "yaml_json.hpp"

namespace ship_test {
namespace {

namespace json = boost::json;

const std::string deploy_dir = NODEOS_DEPLOY_DIR;
const std::string agent_dir = deploy_dir + "/agent";
const std::string account = "nodeos-agent";
const std::string group_label = "upgrade.nodeos.dev/group";

std::vector<YAML::Node> render(const std::string& folder) {
    const CommandResult rendered = run_command({"kubectl", "kustomize", folder});
    if (rendered.exit_status != 0) throw std::runtime_error("kubectl kustomize " + folder + ": " + rendered.output);
    return load_documents_text(rendered.output);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// The group folder's kustomization.yaml as deploy/README.md shows it (the here-document between
// <<'END' and END, for the group gpu-pool), made for `group`.
std::string documented_kustomization(const std::string& group) {
    const std::string readme = read_text(deploy_dir + "/README.md");
    const std::string opening = "<<'END'\n";
    const auto start = readme.find(opening);
    const auto end = readme.find("\nEND\n", start);
    if (start == std::string::npos || end == std::string::npos) throw std::runtime_error("deploy/README.md shows no group folder");
    std::string text = readme.substr(start + opening.size(), end + 1 - start - opening.size());
    replace_all(text, "gpu-pool", group);
    return text;
}

// groups/GROUP/kustomization.yaml under `root`, where deploy/ stands for the repository's (kustomize
// takes no absolute path to a kustomization), as in the README's example.
std::string write_group_folder(const std::string& root, const std::string& group, const std::string& kustomization) {
    if (!std::filesystem::exists(root + "/deploy")) {
        std::filesystem::create_directories(root);
        std::filesystem::create_directory_symlink(deploy_dir, root + "/deploy");
    }
    const std::string folder = root + "/groups/" + group;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/kustomization.yaml") << kustomization;
    return folder;
}

// The server serves DaemonSets but not the RBAC kinds, so only they go through kubectl; the
// rights are decided from the rendered objects (RbacStore), applied in the same order.
void apply_daemonsets(const testcluster::TestCluster& cluster, const std::vector<YAML::Node>& objects,
                      const std::string& file) {
    std::ofstream out(file);
    for (const YAML::Node& object : objects)
        if (object["kind"].as<std::string>() == "DaemonSet") out << json::serialize(to_json(object)) << "\n";
    out.close();
    const CommandResult applied = run_command({"kubectl", "--kubeconfig", cluster.kubeconfig_path(), "apply", "-f", file});
    ASSERT_EQ(applied.exit_status, 0) << applied.output;
}

std::string percent_encoded(const std::string& text) {
    std::string encoded;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') encoded += c;
        else encoded += {'%', "0123456789ABCDEF"[static_cast<unsigned char>(c) >> 4], "0123456789ABCDEF"[c & 0xF]};
    }
    return encoded;
}

// The names of the nodes a DaemonSet's node selector matches, listed by the server.
std::set<std::string> selected_nodes(testcluster::TestCluster& cluster, const json::object& daemonset) {
    std::string selector;
    for (const auto& [key, value] : daemonset.at("spec").at("template").at("spec").at("nodeSelector").as_object())
        selector += (selector.empty() ? "" : ",") + std::string(key) + "=" + std::string(value.as_string());
    const auto answer = cluster.request("GET", "/api/v1/nodes?labelSelector=" + percent_encoded(selector));
    if (answer.status != 200) throw std::runtime_error("node list: " + answer.body);
    const json::value list = json::parse(answer.body);
    std::set<std::string> names;
    for (const auto& node : list.at("items").as_array())
        names.insert(std::string(node.at("metadata").at("name").as_string()));
    return names;
}

std::string state_host_path(const json::object& daemonset) {
    for (const auto& volume : daemonset.at("spec").at("template").at("spec").at("volumes").as_array())
        if (volume.at("name") == "state") return std::string(volume.at("hostPath").at("path").as_string());
    return "";
}

void create_node(testcluster::TestCluster& cluster, const std::string& name, const json::object& labels) {
    cluster.create("nodes", "", json::serialize(json::object{
                                    {"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}, {"labels", labels}}}}));
}

TEST(AgentGroups, deploy_side_by_side_without_sharing_names_rights_nodes_or_state) {
    if (!program_in_path("kubectl")) GTEST_SKIP() << "kubectl is not installed; cannot render deploy/agent";
    auto cluster = testcluster::TestCluster::start();
    const std::string root = cluster.work_dir() + "/site";
    struct Group {
        std::string name;
        std::vector<YAML::Node> objects;
    };
    std::vector<Group> groups{{"nodeos-nodes", render(agent_dir)}};
    for (const char* name : {"gpu-pool", "edge"})
        groups.push_back({name, render(write_group_folder(root, name, documented_kustomization(name)))});

    create_node(cluster, "control-plane", {{"node-role.kubernetes.io/control-plane", ""}});
    create_node(cluster, "in-no-group", {});
    std::map<std::string, std::string> cluster_wide_owner;  // "Kind/name" -> group
    RbacStore rbac;
    for (const Group& group : groups) {
        SCOPED_TRACE(group.name);
        create_node(cluster, "node-of-" + group.name, {{group_label, group.name}});
        for (const YAML::Node& object : group.objects) {
            if (object["metadata"]["namespace"]) continue;
            const std::string key = object["kind"].as<std::string>() + "/" + object["metadata"]["name"].as<std::string>();
            const auto [owner, fresh] = cluster_wide_owner.emplace(key, group.name);
            EXPECT_TRUE(fresh) << key << " is rendered by " << owner->second << " too";
        }
        rbac.apply(group.objects);
        apply_daemonsets(cluster, group.objects, root + "/" + group.name + "-daemonset.json");
    }

    std::set<std::string> state_folders;
    for (const Group& group : groups) {
        SCOPED_TRACE(group.name);
        for (const YAML::Node& role : group.objects) {
            const std::string kind = role["kind"].as<std::string>();
            if (kind != "Role" && kind != "ClusterRole") continue;
            for (const auto& [resource, verbs] : granted_by(role))
                for (const std::string& verb : verbs)
                    EXPECT_TRUE(rbac.allows(group.name, account, verb, resource, kind == "Role" ? group.name : ""))
                        << verb << " " << resource;
        }
        EXPECT_TRUE(rbac.allows(group.name, account, "create", "/pods/eviction", "workloads"));
        for (const Group& other : groups) {
            if (other.name == group.name) continue;
            EXPECT_FALSE(rbac.allows(group.name, account, "patch", "upgrade.nodeos.dev/nodeinstances", other.name))
                << "in " << other.name;
        }

        const json::object daemonset = json::parse(cluster.get("daemonsets", group.name, "nodeos-agent")).as_object();
        EXPECT_EQ(selected_nodes(cluster, daemonset), std::set<std::string>{"node-of-" + group.name});
        const std::string state = state_host_path(daemonset);
        EXPECT_EQ(state, "/var/lib/nodeos-agent/" + group.name);
        EXPECT_TRUE(state_folders.insert(state).second) << state;
    }

    // The checks have teeth: a group folder without group/ keeps the shipped cluster-wide names,
    // and its apply takes the shipped group's evictions away.
    std::string without_transformer = documented_kustomization("plain");
    without_transformer.erase(without_transformer.find("transformers:"));
    RbacStore without_group_names;
    without_group_names.apply(groups[0].objects);
    without_group_names.apply(render(write_group_folder(root, "plain", without_transformer)));
    EXPECT_FALSE(without_group_names.allows("nodeos-nodes", account, "create", "/pods/eviction", "workloads"));
}

}  // namespace
}  // namespace ship_test
