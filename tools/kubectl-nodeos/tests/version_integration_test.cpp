// `kubectl nodeos version` through the real kubectl against the test API server, which serves no
// Deployments: fault rules answer for the operator's Deployment instead.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nodeos/version.hpp"
#include "plugin_support.hpp"

namespace {

using PluginVersionTest = plugin_test::KubectlTest;
using ::testing::HasSubstr;
using plugin_test::kubectl_nodeos_one_stream;

const std::string deployment_path = "/apis/apps/v1/namespaces/nodeos-system/deployments/nodeos-operator";

std::string deployment_with_image(const std::string& image) {
    return boost::json::serialize(boost::json::value{
        {"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata", {{"name", "nodeos-operator"}, {"namespace", "nodeos-system"}}},
        {"spec", {{"template", {{"spec", {{"containers", boost::json::array{{{"name", "operator"}, {"image", image}}}}}}}}}},
    });
}

// A rule that answers every GET of `path` with `answer` (the fields of a `respond` rule).
std::string respond_rule(const std::string& path, boost::json::object answer) {
    answer["method"] = "GET";
    answer["path"] = path;
    answer["match"] = "exact";
    answer["count"] = -1;
    return boost::json::serialize(answer);
}

std::string plugin_line() { return "Plugin Version: " + std::string(nodeos::version()) + "\n"; }

TEST_F(PluginVersionTest, shows_the_operators_image_tag_or_unknown_when_it_cannot_be_read) {
    struct Row {
        const char* name;
        std::string arguments;
        std::string rule;  // empty: none, the server's own 404 for a group it does not serve
        std::string operator_version;
    };
    const std::vector<Row> rows{
        {"a released image", "version",
         respond_rule(deployment_path, {{"status", 200},
                                        {"content_type", "application/json"},
                                        {"body", deployment_with_image("registry.example.com/nodeos-operator:0.1.0")}}),
         "0.1.0"},
        {"another namespace", "version -n ops",
         respond_rule("/apis/apps/v1/namespaces/ops/deployments/nodeos-operator",
                      {{"status", 200}, {"body", deployment_with_image("r.example.com:5000/nodeos-operator:2.3.4")}}),
         "2.3.4"},
        {"a tag without a version", "version",
         respond_rule(deployment_path, {{"status", 200}, {"body", deployment_with_image("nodeos-operator:latest")}}),
         "unknown"},
        {"forbidden", "version",
         respond_rule(deployment_path, {{"status", 403}, {"code", 403}, {"reason", "Forbidden"},
                                        {"message", "deployments.apps \"nodeos-operator\" is forbidden"}}),
         "unknown"},
        {"not installed", "version",
         respond_rule(deployment_path, {{"status", 404}, {"code", 404}, {"reason", "NotFound"},
                                        {"message", "deployments.apps \"nodeos-operator\" not found"}}),
         "unknown"},
        {"no such API group", "version", "", "unknown"},
    };
    auto cluster = testcluster::TestCluster::start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cluster.clear_faults();
        if (!row.rule.empty()) cluster.add_fault(row.rule);
        const auto shown = kubectl_nodeos_one_stream(cluster, row.arguments, false);
        EXPECT_EQ(shown.exit_status, 0);
        EXPECT_EQ(shown.output, plugin_line() + "Operator Version: " + row.operator_version + "\n");
        EXPECT_EQ(kubectl_nodeos_one_stream(cluster, row.arguments, true).output, "") << "nothing on standard error";
    }
}

TEST_F(PluginVersionTest, json_for_scripts_and_client_alone_without_a_cluster) {
    auto cluster = testcluster::TestCluster::start();
    cluster.add_fault(respond_rule(deployment_path,
                                   {{"status", 200}, {"body", deployment_with_image("nodeos-operator:v0.4.0")}}));
    const auto json = kubectl_nodeos_one_stream(cluster, "version -o json", false);
    ASSERT_EQ(json.exit_status, 0) << json.output;
    const auto parsed = boost::json::parse(json.output).as_object();
    EXPECT_EQ(parsed.at("pluginVersion").as_string(), nodeos::version());
    EXPECT_EQ(parsed.at("platform").as_string(), nodeos::platform());
    EXPECT_EQ(parsed.at("operatorVersion").as_string(), "0.4.0");

    const auto help = kubectl_nodeos_one_stream(cluster, "--help", false);
    EXPECT_THAT(help.output, HasSubstr("kubectl nodeos version [--client]"));

    // Any other failure is an error, as for every command, after the plugin's own line.
    cluster.clear_faults();
    cluster.add_fault(respond_rule(deployment_path, {{"status", 500}, {"code", 500}, {"reason", "InternalError"},
                                                     {"message", "etcd is unhappy"}}));
    const auto failed_out = kubectl_nodeos_one_stream(cluster, "version", false);
    EXPECT_EQ(failed_out.exit_status, 1);
    EXPECT_EQ(failed_out.output, plugin_line());
    EXPECT_THAT(kubectl_nodeos_one_stream(cluster, "version", true).output,
                testing::MatchesRegex("error: ApiError: etcd is unhappy[^\n]*\n"));

    (void)cluster.stop();
    const auto client = kubectl_nodeos_one_stream(cluster, "version --client", false);
    EXPECT_EQ(client.exit_status, 0);
    EXPECT_EQ(client.output, plugin_line());
}

}  // namespace
