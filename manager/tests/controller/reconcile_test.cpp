// reconcile against the test API server: real list and patch requests, real JSON.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_fixture.hpp"
#include "crd/error_status.hpp"
#include "jsonread/decode_error.hpp"

namespace controller_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds shorthands to ClusterTest, whose namespace_, cluster, recorded requests and captured log
// lines the tests share. A test seeds nodes, calls reconcile once, then reads back what was sent,
// logged and stored.
class ReconcileTest : public ClusterTest {
protected:
    std::expected<controller::ReconcileAction, controller::Error> reconcile(NodeOSFields fields) {
        return run(controller::reconcile(nodeos(std::move(fields)), data()));
    }

    // The requests of a reconcile that stops after counting: idle, then updating, then
    // rolling-back nodes. The three look the same because no state is put into the query; the bare
    // "?" is an empty query.
    std::vector<std::string> three_counts() {
        const std::string list = "GET " + nodeinstances_path(namespace_) + "?";
        return {list, list, list};
    }

    // Names of the patched nodes in the order sent, so comparing the result also checks which node
    // was picked first.
    std::vector<std::string> patched_names() {
        std::vector<std::string> names;
        const std::string prefix = nodeinstances_path(namespace_) + "/";
        for (const auto& request : recorded_requests()) {
            if (request.method != "PATCH") continue;
            // Relies on each PATCH going to a node of the current namespace. What follows the
            // prefix, such as "n3?", loses the mark of the empty query and becomes "n3".
            std::string name = request.target.substr(prefix.size());
            if (name.ends_with('?')) name.pop_back();
            names.push_back(name);
        }
        return names;
    }
};

// A failed ASSERT leaves only this helper, not the calling test, but it does keep the result from
// being read when it holds an error.
void expect_requeue_after_three_seconds(const std::expected<controller::ReconcileAction, controller::Error>& result) {
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->requeue_after, std::chrono::nanoseconds(3s));
}

TEST_F(ReconcileTest, worked_example_marks_only_the_first_idle_node_whose_version_differs) {
    // One node is updating and concurrent is 2, so 2 - 1 = 1 node may be marked. n2 is idle but
    // already at 8.2; it is skipped without using up that one place, which goes to n3. n4 and n5
    // are left for a later pass.
    seed({{"n1", "updating"}, {"n2", "idle", "8.2"}, {"n3", "idle"}, {"n4", "idle"}, {"n5", "idle"}});

    const auto result = reconcile({.opstype = "update", .osversion = "8.2", .concurrent = 2});

    expect_requeue_after_three_seconds(result);
    const std::string path = nodeinstances_path(namespace_);
    // Three lists are the counts, and the fourth fetches the nodes to choose from. The single
    // PATCH comes last, which is why back() below finds it.
    EXPECT_THAT(requests_sent(),
                ElementsAre("GET " + path + "?", "GET " + path + "?", "GET " + path + "?", "GET " + path + "?",
                            "PATCH " + path + "/n3?"));
    const auto patch = recorded_requests().back();
    EXPECT_EQ(patch.body, R"({"spec":{"status":"updating","upcount":0,"upversion":"8.2"}})");
    EXPECT_THAT(patch.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                   "Content-Type", "application/merge-patch+json")));
    EXPECT_THAT(patch.headers,
                ::testing::Contains(std::pair<std::string, std::string>("Accept", "application/json")));
    // The first number is the limit of 1 worked out above, the second how many nodes were marked.
    EXPECT_THAT(controller_lines(), ElementsAre("INFO update node name:n3 to version:8.2 successfully!",
                                                "INFO update node max handle num:1, after handling its count is:1!"));

    const auto stored = boost::json::parse(cluster().get("nodeinstances", namespace_, "n3")).at("spec");
    EXPECT_EQ(stored.at("status"), "updating");
    EXPECT_EQ(stored.at("upversion"), "8.2");
    EXPECT_EQ(stored.at("upcount"), 0);
    // Hostname and version were not in the patch, so they show that the stored spec was merged and
    // not replaced. The version stays at 8.0: marking writes only the target, in upversion.
    EXPECT_EQ(stored.at("hostname"), "n3.example");
    EXPECT_EQ(stored.at("version"), "8.0");
    EXPECT_EQ(stored_state("n2"), "idle");
    EXPECT_EQ(stored_state("n4"), "idle");
}

TEST_F(ReconcileTest, limit_is_concurrent_minus_the_nodes_already_in_that_operation) {
    struct Row {
        const char* name;
        std::vector<Node> nodes;
        NodeOSFields fields;
        std::vector<std::string> marked;
        std::string state_written;
    };
    // The limits are 2 - 2 = 0, 2 - 0 = 2 and 3 - 1 = 2. A limit of zero is a normal requeue, not
    // an error. Rows with idle nodes hold updating or rolling-back nodes but not both, since that
    // mix ends the process.
    const std::vector<Row> rows = {
        {"updates already at the limit",
         {{"u1", "updating"}, {"u2", "updating"}, {"a", "idle"}, {"b", "idle"}},
         {.opstype = "update", .concurrent = 2},
         {},
         ""},
        {"update ignores rolling-back nodes",
         {{"r1", "rollback"}, {"a", "idle"}, {"b", "idle"}, {"c", "idle"}},
         {.opstype = "update", .concurrent = 2},
         {"a", "b"},
         "updating"},
        {"rollback counts only rolling-back nodes",
         {{"a", "idle"}, {"r1", "rollback"}, {"b", "idle"}, {"c", "idle"}, {"d", "idle"}},
         {.opstype = "rollback", .osversion = "7.9", .concurrent = 3},
         {"a", "b"},
         "rollback"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows reuse node names and match requests and stored states as a whole, so nothing from
        // the row before may remain.
        begin_case();
        seed(row.nodes);

        expect_requeue_after_three_seconds(reconcile(row.fields));

        // An empty list is checked too: in the first row no PATCH may be sent, and the loop over
        // stored states then has nothing to do.
        EXPECT_EQ(patched_names(), row.marked);
        for (const std::string& name : row.marked) EXPECT_EQ(stored_state(name), row.state_written);
    }
}

// Fixes the order of the checks. The second row holds the mix that would end this test binary if
// it were looked at first, and the limit of zero would otherwise give a NodeValueError.
TEST_F(ReconcileTest, without_idle_nodes_it_requeues_before_looking_at_the_mix_or_the_limit) {
    struct Row {
        const char* name;
        std::vector<Node> nodes;
    };
    // States are compared exactly: neither a capital letter nor a trailing blank counts as idle,
    // so the last row has two nodes and no idle one.
    const std::vector<Row> rows = {
        {"empty namespace", {}},
        {"updating and rolling back together", {{"u1", "updating"}, {"u2", "updating"}, {"r1", "rollback"}}},
        {"only near-idle words", {{"x", "Idle"}, {"y", "idle "}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        begin_case();
        seed(row.nodes);

        // Zero is an invalid limit on purpose, so success here proves that it was not reached.
        expect_requeue_after_three_seconds(reconcile({.concurrent = 0}));

        // All three counts are still made, even though the first one already came out as zero.
        EXPECT_EQ(requests_sent(), three_counts());
        EXPECT_THAT(controller_lines(), ElementsAre("INFO No idle nodes available. Requeuing..."));
    }
}

TEST_F(ReconcileTest, a_nodeos_without_namespace_fails_by_its_name_without_any_request) {
    struct Row {
        const char* name;
        std::optional<std::string> object_name;
        std::optional<std::string> generate_name;
        std::string shown;
    };
    // The name wins over the prefix for generated names, which is used only when there is no name.
    // With neither, the text ends in the blank after NodeOS.
    const std::vector<Row> rows = {
        {"name", "plan-a", "ignored-", "plan-a"},
        {"generated name", std::nullopt, "plan-", "plan-"},
        {"neither", std::nullopt, std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        begin_case();
        // nodeos() hands out a shared object, so a copy is taken to change its metadata before it
        // is wrapped again as const.
        crd::NodeOS object = *nodeos({});
        object.metadata.namespace_name.reset();
        object.metadata.name = row.object_name;
        object.metadata.generate_name = row.generate_name;

        const auto result = run(controller::reconcile(std::make_shared<const crd::NodeOS>(object), data()));

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "Namespace not found for NodeOS " + row.shown);
        EXPECT_TRUE(std::holds_alternative<controller::NamespaceNotFound>(result.error().value()));
        EXPECT_THAT(controller_lines(), ElementsAre("ERROR Namespace not found for NodeOS " + row.shown));
        // The namespace is part of the list path, so this check has to come before the first
        // count.
        EXPECT_THAT(requests_sent(), IsEmpty());
    }
}

TEST_F(ReconcileTest, concurrent_below_one_fails_with_node_value_error_before_opstype_is_read) {
    struct Row {
        const char* name;
        NodeOSFields fields;
        std::string warning;
    };
    // The value tested is concurrent itself, not what is left after subtraction; a remainder of
    // zero requeues as usual. The last row fails in the same way as the others, so opstype has not
    // been acted on by then.
    const std::vector<Row> rows = {
        {"zero", {.concurrent = 0}, "WARN Maximum number of parallel processing is:0, please check!"},
        {"negative", {.concurrent = -2}, "WARN Maximum number of parallel processing is:-2, please check!"},
        {"check with zero", {.opstype = "check", .concurrent = 0},
         "WARN Maximum number of parallel processing is:0, please check!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        begin_case();
        seed({{"a", "idle"}, {"b", "idle"}, {"c", "idle"}});

        const auto result = reconcile(row.fields);

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().debug(), R"(NodeValueError("concurrent of NodeOS"))");
        EXPECT_THAT(controller_lines(), ElementsAre(row.warning));
        // The nodes are idle, so the counts pass and the failure comes after them but before the
        // list of candidates.
        EXPECT_EQ(requests_sent(), three_counts());
    }
}

TEST_F(ReconcileTest, opstype_is_compared_exactly_and_only_update_and_rollback_patch) {
    struct Row {
        const char* opstype;
        std::string line;
    };
    // Case and blanks matter: "Update" and "update " are unknown words, not updates. An unknown
    // word is no error either; it is logged and requeued like any other pass.
    const std::vector<Row> rows = {
        {"check", "INFO TODO: check!"},          {"Update", "INFO No operation needed"},
        {"update ", "INFO No operation needed"}, {"ROLLBACK", "INFO No operation needed"},
        {"", "INFO No operation needed"},        {"upgrade", "INFO No operation needed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.opstype);
        begin_case();
        seed({{"a", "idle"}, {"b", "idle"}});

        expect_requeue_after_three_seconds(reconcile({.opstype = row.opstype, .concurrent = 2}));

        // Stopping at three requests means that neither the candidate list nor a PATCH was sent.
        EXPECT_EQ(requests_sent(), three_counts());
        EXPECT_THAT(controller_lines(), ElementsAre(row.line));
    }
}

TEST_F(ReconcileTest, a_count_refused_with_403_is_logged_by_the_count_then_by_the_error_policy) {
    seed({{"a", "idle"}});
    const std::string message = "nodeinstances.upgrade.nodeos.dev is forbidden: User \"op\" cannot list";
    cluster().add_fault(boost::json::serialize(boost::json::value{
        {"method", "GET"}, {"path", nodeinstances_path(namespace_)}, {"match", "exact"}, {"count", 1},
        {"status", 403}, {"reason", "Forbidden"}, {"message", message}}));

    const auto result = reconcile({});
    ASSERT_FALSE(result);
    // Called by hand because reconcile only returns its error; the second log line comes from this
    // call.
    controller::error_policy(nodeos({}), result.error(), data());

    // The message appears twice: once as it is, then quoted inside the status, where the quotes
    // around op are escaped.
    const std::string api_error = "ApiError: " + message + ": Forbidden (" +
                                  crd::debug_text(crd::ErrorStatus{"Failure", message, "Forbidden", 403}) + ")";
    EXPECT_THAT(controller_lines(), ElementsAre("ERROR Failed to count idle nodes: " + api_error,
                                                "ERROR Reconcile error:Failed to count nodes: " + api_error));
    // The error keeps the finished text and not the ClusterError, so debug quotes all of it once
    // more.
    EXPECT_EQ(result.error().debug(), "CountNodesError(" + jsonread::debug_quote(api_error) + ")");
    EXPECT_EQ(requests_sent().size(), 1u) << "no count follows a failed one";
}

TEST_F(ReconcileTest, a_failed_second_count_stops_before_the_third) {
    seed({{"a", "idle"}});
    const std::string path = nodeinstances_path(namespace_);
    // The first list passes through a zero delay; the second is refused.
    cluster().add_fault(boost::json::serialize(boost::json::value{
        {"action", "delay"}, {"method", "GET"}, {"path", path}, {"match", "exact"}, {"count", 1}, {"delay_ms", 0}}));
    // Each fault serves one request on the same path. The delay takes the idle count, which leaves
    // this one for the updating count.
    cluster().add_fault(boost::json::serialize(boost::json::value{
        {"method", "GET"}, {"path", path}, {"match", "exact"}, {"count", 1}, {"status", 500}, {"body", "oops"},
        {"content_type", "text/plain"}}));

    const auto result = reconcile({});

    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<controller::CountNodesError>(result.error().value()));
    EXPECT_EQ(requests_sent().size(), 2u);
    const auto lines = controller_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The body is not a JSON status, so the error shows it quoted with the parse failure. Just the
    // start is compared, leaving the wording of the parser's detail open.
    EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR Failed to count updating nodes: ApiError: \"oops\": Failed to parse error data ("));
}

}  // namespace
}  // namespace controller_test
