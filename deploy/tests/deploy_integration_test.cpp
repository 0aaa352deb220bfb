// The manifests against the real programs: kubectl renders the kustomization; the samples are
// stored by the test API server and read by the operator's reader; the reader refuses exactly what
// the resource definitions require; and every request the running operator sends is one its
// ClusterRole allows.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "cluster_role_grants.hpp"
#include "testcluster/test_cluster.hpp"
#include "yaml_json.hpp"

namespace ship_test {
namespace {

using namespace std::chrono_literals;

const std::string deploy_dir = NODEOS_DEPLOY_DIR;
const std::string bin_dir = std::string(NODEOS_BINARY_DIR) + "/bin";

// Parses the file anew on each call, so a test can erase or change fields without touching the
// next case.
boost::json::object sample(const std::string& file) {
    return to_json(load_documents_file(deploy_dir + "/samples/" + file).at(0)).as_object();
}

// Runs the operator's reader on one JSON document.
CommandResult validate(const std::string& kind, const boost::json::value& document, const std::string& scratch_dir) {
    const std::string path = scratch_dir + "/" + kind + ".json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it. A later call for the same kind overwrites it.
    std::ofstream(path) << boost::json::serialize(document);
    return run_command({bin_dir + "/nodeos-validate", kind, path});
}

// The RBAC verb and "group/resource" a request needs, as the API server's authorizer derives them.
std::pair<std::string, std::string> rbac_attributes(const testcluster::RecordedRequest& request) {
    const auto question = request.target.find('?');
    const std::string path = request.target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
    std::vector<std::string> parts;
    // Starts at 1 to skip the leading slash. On the last segment find gives npos, which min cuts
    // to the path's length, and the next start lies past the end and stops the loop.
    for (std::size_t start = 1; start <= path.size();) {
        const auto slash = std::min(path.find('/', start), path.size());
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    std::size_t at = 0;
    std::string group;
    // Named groups live under /apis/group/version, so the resource part starts at index 3; the
    // core group lives under /api/version, starts at 2 and keeps an empty group name. For
    // /apis/upgrade.nodeos.dev/v1/namespaces/default/nodeinstances/node-02 there are seven parts
    // and `at` is 3 here.
    if (parts.size() >= 3 && parts[0] == "apis") {
        group = parts[1];
        at = 3;
    } else if (parts.size() >= 2 && parts[0] == "api") {
        at = 2;
    } else {
        return {"non-resource", path};
    }
    // Skipping the namespace pair gives the namespaced and the all-namespaces form of a request
    // the same resource. In the example above `at` becomes 5, which is nodeinstances, and the part
    // after it makes the request a named one.
    if (parts.size() >= at + 2 && parts[at] == "namespaces") at += 2;
    // Nothing follows the group and version, as in the discovery path /apis/upgrade.nodeos.dev/v1.
    if (parts.size() <= at) return {"non-resource", path};
    const std::string resource = group + "/" + parts[at];
    const bool named = parts.size() > at + 1;
    // A watch is an ordinary GET told apart by its query, and RBAC treats it as a verb of its own,
    // so it is tested before get and list.
    const bool watch = query.find("watch=true") != std::string::npos || query.find("watch=1") != std::string::npos;
    // Built on each call because the verb for DELETE depends on whether the path names one object.
    const std::map<std::string, std::string> by_method{
        {"POST", "create"}, {"PUT", "update"}, {"PATCH", "patch"}, {"DELETE", named ? "delete" : "deletecollection"}};
    if (request.method == "GET") return {watch ? "watch" : (named ? "get" : "list"), resource};
    // A method outside the table keeps its own name, so it turns up in the comparison with the
    // role instead of throwing from at().
    return {by_method.contains(request.method) ? by_method.at(request.method) : request.method, resource};
}

TEST(Kustomization, renders_one_hardened_replica_and_everything_it_needs) {
    if (!program_in_path("kubectl")) GTEST_SKIP() << "kubectl is not installed; cannot render deploy/";
    const CommandResult rendered = run_command({"kubectl", "kustomize", deploy_dir});
    ASSERT_EQ(rendered.exit_status, 0) << rendered.output;
    const std::vector<YAML::Node> objects = load_documents_text(rendered.output);

    // A multiset, because the two CustomResourceDefinitions must both be counted; a set would
    // accept one or three.
    std::multiset<std::string> kinds;
    for (const YAML::Node& object : objects) kinds.insert(object["kind"].as<std::string>());
    EXPECT_EQ(kinds, (std::multiset<std::string>{"Namespace", "CustomResourceDefinition", "CustomResourceDefinition",
                                                 "ServiceAccount", "ClusterRole", "ClusterRoleBinding", "Deployment"}));

    const YAML::Node deployment = find_object(objects, "Deployment", "nodeos-operator");
    const std::string namespace_name = deployment["metadata"]["namespace"].as<std::string>();
    // The Deployment's namespace is taken from the rendered output and the other objects are
    // compared with it, so renaming the namespace consistently does not break the test.
    EXPECT_NO_THROW(find_object(objects, "Namespace", namespace_name));
    EXPECT_EQ(find_object(objects, "ServiceAccount", "nodeos-operator")["metadata"]["namespace"].as<std::string>(),
              namespace_name);
    EXPECT_EQ(deployment["spec"]["replicas"].as<int>(), 1);
    // Recreate stops the old Pod before starting the new one, so together with the single replica
    // a rollout does not run two operators side by side.
    EXPECT_EQ(deployment["spec"]["strategy"]["type"].as<std::string>(), "Recreate");
    const YAML::Node pod = deployment["spec"]["template"]["spec"];
    // A missing key fails the test as well: as<bool>() without a fallback throws on an absent
    // node.
    EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>());
    ASSERT_EQ(pod["containers"].size(), 1u);
    const YAML::Node container = pod["containers"][0];
    EXPECT_FALSE(container["args"]) << "the operator takes no arguments";
    EXPECT_TRUE(container["securityContext"]["readOnlyRootFilesystem"].as<bool>());
    EXPECT_FALSE(container["securityContext"]["allowPrivilegeEscalation"].as<bool>());
    EXPECT_EQ(container["securityContext"]["capabilities"]["drop"][0].as<std::string>(), "ALL");
    // These three check that a value is set, not which one.
    EXPECT_TRUE(container["resources"]["requests"]["cpu"]);
    EXPECT_TRUE(container["resources"]["requests"]["memory"]);
    EXPECT_TRUE(container["resources"]["limits"]["memory"]);
}

TEST(Samples, are_stored_by_the_test_cluster_and_read_by_the_operator) {
    // The server validates with the shipped definitions, as a cluster that installed them does.
    auto cluster = testcluster::TestCluster::start();
    // The plural addresses the resource on the server, while the lower-case kind is the argument
    // the reader program takes.
    const struct {
        std::string file, plural, kind;
    } samples[] = {{"nodeos.yaml", "nodeoss", "nodeos"}, {"nodeinstance.yaml", "nodeinstances", "nodeinstance"}};
    for (const auto& entry : samples) {
        SCOPED_TRACE(entry.file);
        const boost::json::object document = sample(entry.file);
        const std::string ns(document.at("metadata").at("namespace").as_string());
        const std::string stored = cluster.create(entry.plural, ns, boost::json::serialize(document));

        const CommandResult as_written = validate(entry.kind, document, cluster.work_dir());
        EXPECT_EQ(as_written.exit_status, 0) << as_written.output;
        EXPECT_EQ(as_written.output, "ok\n");
        // The object is read a second time in the form the server returned, so the reader must
        // cope with that as well as with the sample as written.
        const CommandResult as_stored = validate(entry.kind, boost::json::parse(stored), cluster.work_dir());
        EXPECT_EQ(as_stored.exit_status, 0) << as_stored.output;
    }
}

// Each field the definitions require is one the reader requires, and the bounds of every 32-bit
// field are exactly the reader's: the last value inside reads, the first outside does not.
TEST(Samples, lose_readability_exactly_where_the_definitions_say) {
    const std::string scratch = ::testing::TempDir();
    const struct {
        std::string file, kind, crd;
    } samples[] = {{"nodeos.yaml", "nodeos", "crds/nodeos.yaml"},
                   {"nodeinstance.yaml", "nodeinstance", "crds/nodeinstance.yaml"}};
    for (const auto& entry : samples) {
        const YAML::Node crd = load_documents_file(deploy_dir + "/" + entry.crd).at(0);
        const YAML::Node spec_schema = crd["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["spec"];
        // One field is dropped at a time from a fresh sample, so a refusal can be traced to that
        // field. The message is checked too, because exit status 1 alone would not tell which
        // field was missed.
        for (const auto& required : spec_schema["required"]) {
            const std::string field = required.as<std::string>();
            SCOPED_TRACE(entry.kind + " without " + field);
            boost::json::object document = sample(entry.file);
            document["spec"].as_object().erase(field);
            const CommandResult result = validate(entry.kind, document, scratch);
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_NE(result.output.find("missing field `" + field + "`"), std::string::npos) << result.output;
        }
        for (const auto& property : spec_schema["properties"]) {
            // The fallback is needed because fields without a format would otherwise throw; they
            // are skipped here.
            if (property.second["format"].as<std::string>("") != "int32") continue;
            const std::string field = property.first.as<std::string>();
            const std::int64_t minimum = property.second["minimum"].as<std::int64_t>();
            const std::int64_t maximum = property.second["maximum"].as<std::int64_t>();
            // The values are 64-bit so that maximum + 1 and minimum - 1 do not overflow. With full
            // 32-bit bounds, 2147483647 and -2147483648 must be read, 2147483648 and -2147483649
            // refused.
            const struct {
                std::int64_t value;
                int status;
            } bounds[] = {{maximum, 0}, {minimum, 0}, {maximum + 1, 1}, {minimum - 1, 1}};
            for (const auto& bound : bounds) {
                SCOPED_TRACE(entry.kind + " " + field + " = " + std::to_string(bound.value));
                boost::json::object document = sample(entry.file);
                document["spec"].as_object()[field] = bound.value;
                EXPECT_EQ(validate(entry.kind, document, scratch).exit_status, bound.status);
            }
        }
    }
}

TEST(ClusterRole, allows_every_request_the_running_operator_sends) {
    auto cluster = testcluster::TestCluster::start();
    const boost::json::object nodeos = sample("nodeos.yaml");
    const std::string ns(nodeos.at("metadata").at("namespace").as_string());
    cluster.create("nodeoss", ns, boost::json::serialize(nodeos));
    boost::json::object node = sample("nodeinstance.yaml");
    cluster.create("nodeinstances", ns, boost::json::serialize(node));
    node["metadata"].as_object()["name"] = "node-02";
    cluster.create("nodeinstances", ns, boost::json::serialize(node));
    // Has to come after the creates and before the operator starts: the list compared below should
    // hold the operator's requests, not the setup's.
    cluster.clear_requests();

    // KUBECONFIG replaces an inherited one, so the operator talks to the test cluster. NO_COLOR
    // asks for plain text, since colour codes inside the line would defeat the literal search
    // below.
    ChildProcess operator_process({cluster.binary_dir() + "/nodeos-operator"},
                                  {"KUBECONFIG=" + cluster.kubeconfig_path(), "NO_COLOR=1"});
    // Two idle nodes and concurrent 3: both get marked, after the list, watch and counts.
    ASSERT_TRUE(operator_process.wait_for_output("update node name:node-02 to version:2.0 successfully!", 20s))
        << operator_process.output();
    // The watch has a connection of its own and may start after the run's requests.
    auto requests = cluster.requests();
    // Takes a new snapshot about every 50 ms until a watch appears or 10 seconds pass. Running out
    // of time is not reported here; it shows at the end, where a granted watch would be missing
    // from `used`.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::none_of(requests.begin(), requests.end(),
                      [](const auto& request) { return request.target.find("watch=true") != std::string::npos; }) &&
         std::chrono::steady_clock::now() < deadline;
         requests = cluster.requests()) {
        std::this_thread::sleep_for(50ms);
    }
    // The snapshot is already taken, so whatever the operator sends while stopping is not
    // compared.
    operator_process.terminate();

    const Grants granted = granted_by(load_documents_file(deploy_dir + "/rbac/cluster_role.yaml").at(0));
    Grants used;
    for (const testcluster::RecordedRequest& request : requests) {
        // Targets under this prefix are no resource requests; rbac_attributes would file them as
        // non-resource under their path, and both checks below would fail.
        if (request.target.starts_with("/testcluster/")) continue;
        const auto [verb, resource] = rbac_attributes(request);
        used[resource].insert(verb);
        // contains comes first because at() throws for a resource the role does not mention. This
        // check names the offending request, which the comparison of the whole maps at the end
        // cannot do.
        EXPECT_TRUE(granted.contains(resource) && granted.at(resource).contains(verb))
            << "the ClusterRole does not allow " << request.method << " " << request.target;
    }
    // The operator sent every kind of request it has, so nothing granted is unused.
    EXPECT_EQ(used, granted);
}

}  // namespace
}  // namespace ship_test
