// A NodeOS whose `concurrent` does not fit 32 bits, against each definition and API server
// version: the shipped definitions refuse it everywhere; the definition first shipped (int32
// format, no bounds) lets a 1.35 server store it, and then the operator's NodeOS list fails as a
// whole, so no namespace is served, and `kubectl nodeos doctor` names the object with the
// operator's own message and position.
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin_support.hpp"
#include "testcluster/operator_process.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Int32BoundsTest = plugin_test::KubectlTest;

struct Case {
    std::string name;
    std::vector<std::string> server_args;
    bool stored;
};

TEST_F(Int32BoundsTest, concurrent_beyond_32_bits_is_refused_or_stalls_the_operator_as_the_definition_allows) {
    const std::string without_bounds = testcluster::crd_file(testcluster::CrdVariant::NodeOSWithoutBounds);
    const std::vector<Case> cases{
        {"shipped definition, 1.35", {"--emulate", "1.35"}, false},
        {"shipped definition, 1.36", {"--emulate", "1.36"}, false},
        {"definition without bounds, 1.36", {"--emulate", "1.36", "--crd", without_bounds}, false},
        {"definition without bounds, 1.35", {"--emulate", "1.35", "--crd", without_bounds}, true},
    };
    std::string object = plugin_test::nodeos_json("web", "update", "2.0", 1);
    object.replace(object.find(R"("concurrent":1)"), 14, R"("concurrent":2147483648)");
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto cluster = testcluster::TestCluster::start({.extra_args = row.server_args});
        // A namespace with work to do: the operator would mark its node if it served any namespace.
        cluster.create("nodeoss", "calm", plugin_test::nodeos_json("ok", "update", "2.0", 1));
        cluster.create("nodeinstances", "calm", plugin_test::node_json("n1", "idle", "1.0", "1.0"));
        const testcluster::HttpAnswer answer = cluster.request("POST", testcluster::collection_path("nodeoss", "prod"), object);
        if (!row.stored) {
            EXPECT_EQ(answer.status, 422u) << answer.body;
            EXPECT_THAT(answer.body, HasSubstr(R"(NodeOS.upgrade.nodeos.dev \"web\" is invalid: )"));
            EXPECT_THAT(answer.body, HasSubstr(R"("field":"spec.concurrent")"));
            continue;
        }
        ASSERT_EQ(answer.status, 201u) << answer.body;

        testcluster::OperatorProcess operator_process(
            cluster.binary_dir() + "/nodeos-operator",
            {{"HOME", cluster.work_dir()}, {"KUBECONFIG", cluster.kubeconfig_path()}, {"NO_COLOR", "1"}},
            cluster.work_dir());
        // The list fails again and again: the line comes once per attempt.
        ASSERT_TRUE(operator_process.wait_for_lines("operator manager reconcile failed: ", 2, 30s))
            << fmt::format("{}", fmt::join(operator_process.stdout_lines(), "\n"));
        const std::string line =
            testcluster::lines_with(operator_process.stdout_lines(), "operator manager reconcile failed: ").at(0);
        // The line holds the decoding error in debug form: its message, line and column.
        std::smatch found;
        ASSERT_TRUE(std::regex_search(
            line, found, std::regex(R"re("(invalid value: integer `2147483648`, expected i32)", line: (\d+), column: (\d+))re")))
            << line;
        const std::string operator_message = fmt::format("{} at line {} column {}", found.str(1), found.str(2), found.str(3));
        operator_process.send_signal(SIGTERM);
        for (const testcluster::RecordedRequest& request : cluster.requests())
            EXPECT_NE(request.method, "PATCH") << "the operator served a namespace: " << request.target;

        const auto doctor = plugin_test::kubectl_nodeos(cluster, {"doctor", "-A"});
        EXPECT_EQ(doctor.exit_status, 3) << doctor.output;
        EXPECT_THAT(doctor.output, HasSubstr("FAIL  NodeOS prod/web: " + operator_message)) << doctor.output;
    }
}

}  // namespace
