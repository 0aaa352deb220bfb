// update_node_instance and rollback_node_instance against the test API server, with injected
// faults where a failure is needed.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_fixture.hpp"
#include "controller/dispatch.hpp"

namespace controller_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Scripts single answers through faults that are used up after one request, and picks the patches
// out of the request log.
class DispatchTest : public ClusterTest {
protected:
    // Answers the next request of `method` on exactly `path` with `status` and a Status body.
    void fail_next(std::string_view method, const std::string& path, unsigned status, std::string_view reason) {
        // The path is given without the question mark that the sent target ends in. An exact match
        // keeps a fault on the collection from hitting requests for a single node, and the other
        // way round.
        cluster().add_fault(boost::json::serialize(boost::json::value{
            {"method", method}, {"path", path}, {"match", "exact"}, {"count", 1}, {"status", status},
            {"reason", reason}, {"message", "injected " + std::to_string(status)}}));
    }

    // Answers the next list of this namespace with `items` instead of what is stored.
    void answer_next_list_with(boost::json::array items) {
        // Serialised separately because the fault below carries its body as a string inside its
        // own JSON.
        const std::string body = boost::json::serialize(boost::json::value{
            {"apiVersion", "upgrade.nodeos.dev/v1"}, {"kind", "NodeInstanceList"},
            {"metadata", {{"resourceVersion", "1"}}}, {"items", std::move(items)}});
        cluster().add_fault(boost::json::serialize(boost::json::value{
            {"method", "GET"}, {"path", nodeinstances_path(namespace_)}, {"match", "exact"}, {"count", 1},
            {"status", 200}, {"body", body}}));
    }

    // Keeps the order of sending and includes refused patches, so it shows what was attempted, not
    // what was stored.
    std::vector<std::string> patched() {
        std::vector<std::string> targets;
        for (const auto& request : recorded_requests())
            if (request.method == "PATCH") targets.push_back(request.target);
        return targets;
    }
    // The bare question mark belongs to the target as sent; n1 gives the collection path followed
    // by "/n1?".
    std::string patch_target(std::string_view name) { return nodeinstances_path(namespace_) + "/" + std::string(name) + "?"; }
};

// With three idle nodes and a limit of 3, n1 is marked and the refusal for n2 ends the walk: n3 is
// not tried although the limit would allow it, and the mark on n1 is not undone.
TEST_F(DispatchTest, a_failed_patch_ends_the_walk_and_keeps_the_marks_made_before_it) {
    struct Row {
        const char* name;
        bool rollback;
        std::string state_word;
        std::string failure_text;
    };
    const std::vector<Row> rows = {
        {"update", false, "updating", "Failed to update NodeInstance "},
        {"rollback", true, "rollback", "Failed to rollback NodeInstance "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both rows create nodes with the same names, so each needs a namespace of its own.
        begin_case();
        seed({{"n1", "idle"}, {"n2", "idle"}, {"n3", "idle"}});
        fail_next("PATCH", nodeinstances_path(namespace_) + "/n2", 409, "Conflict");

        const auto result = row.rollback ? run(controller::rollback_node_instance(api(), "9.0", 3))
                                         : run(controller::update_node_instance(api(), "9.0", 3));

        ASSERT_FALSE(result);
        const auto* kube = std::get_if<controller::KubeError>(&result.error().value());
        ASSERT_NE(kube, nullptr) << result.error().debug();
        ASSERT_NE(kube->error.status(), nullptr);
        EXPECT_EQ(kube->error.status()->code, 409);
        EXPECT_THAT(patched(), ElementsAre(patch_target("n1"), patch_target("n2")));
        // Both rows expect the same INFO lines, worded as an update even for the rollback; only
        // the ERROR text differs. The count is 1 because only n1 was marked.
        EXPECT_THAT(controller_lines(),
                    ElementsAre("INFO update node name:n1 to version:9.0 successfully!",
                                "INFO update node max handle num:3, after handling its count is:1!",
                                "ERROR " + row.failure_text + "n2: " + kube->error.debug()));
        EXPECT_EQ(stored_state("n1"), row.state_word);
        EXPECT_EQ(stored_upversion("n1"), "9.0");
        EXPECT_EQ(stored_state("n2"), "idle");
        EXPECT_EQ(stored_state("n3"), "idle");
    }
}

// Unlike a failed patch, a failed list writes no line of its own, so the returned error is the
// only trace the caller gets.
TEST_F(DispatchTest, a_failed_list_logs_nothing_and_returns_the_request_error) {
    seed({{"n1", "idle"}});
    fail_next("GET", nodeinstances_path(namespace_), 403, "Forbidden");

    const auto result = run(controller::update_node_instance(api(), "9.0", 2));

    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<controller::KubeError>(result.error().value()));
    EXPECT_THAT(result.error().display(), StartsWith("Kubernetes reported error: ApiError: injected 403: Forbidden ("));
    EXPECT_THAT(controller_lines(), IsEmpty());
    EXPECT_THAT(patched(), IsEmpty());
}

// Nodes a and d already carry the target version and b is not idle, so c takes the single mark.
// Had a used up the limit, c would not be patched; e is left alone because the limit is spent by
// then.
TEST_F(DispatchTest, idle_nodes_already_at_the_target_are_passed_over_without_using_the_limit) {
    seed({{"a", "idle", ""}, {"b", "updating"}, {"c", "idle", "8.1"}, {"d", "idle", ""}, {"e", "idle", "8.1"}});

    const auto result = run(controller::update_node_instance(api(), "", 1));

    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_THAT(patched(), ElementsAre(patch_target("c")));
    // The patch names only these three spec fields, so hostname and version are not sent; upcount
    // goes from the seeded 5 to 0.
    EXPECT_EQ(recorded_requests().back().body, R"({"spec":{"status":"updating","upcount":0,"upversion":""}})");
    EXPECT_EQ(stored_upversion("c"), "");
}

// The list request is still sent, since the limit holds back only the marks: 0 and -3 both give
// one GET, no patch and a successful result.
TEST_F(DispatchTest, a_limit_of_zero_or_less_lists_and_marks_nothing) {
    for (int limit : {0, -3}) {
        SCOPED_TRACE(limit);
        begin_case();
        seed({{"a", "idle"}});

        const auto result = run(controller::rollback_node_instance(api(), "9.0", limit));

        ASSERT_TRUE(result);
        EXPECT_EQ(requests_sent(), (std::vector<std::string>{"GET " + nodeinstances_path(namespace_) + "?"}));
        EXPECT_THAT(controller_lines(), IsEmpty());
    }
}

// Leaves the name key out altogether when none is given, which is not the same as sending an empty
// name.
boost::json::value listed_node(std::optional<std::string> name, std::string state) {
    boost::json::object metadata;
    if (name) metadata["name"] = *name;
    return boost::json::value{
        {"metadata", std::move(metadata)},
        {"spec", {{"hostname", "h"}, {"status", state}, {"upversion", "1"}, {"version", "1"}, {"upcount", 0}}}};
}

// The error arises while the client builds the request, so the server sees no PATCH. It ends the
// walk as a refused patch does: the node named later is not tried.
TEST_F(DispatchTest, a_node_without_any_name_fails_before_its_patch_is_sent) {
    answer_next_list_with({listed_node(std::nullopt, "idle"), listed_node("later", "idle")});

    const auto result = run(controller::update_node_instance(api(), "9.0", 2));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "Kubernetes reported error: Failed to build request: failed to validate request: "
              "A non-empty name is required");
    const auto* kube = std::get_if<controller::KubeError>(&result.error().value());
    ASSERT_NE(kube, nullptr);
    // The missing name leaves nothing between "NodeInstance " and the colon.
    EXPECT_THAT(controller_lines(), ElementsAre("ERROR Failed to update NodeInstance : " + kube->error.debug()));
    EXPECT_THAT(patched(), IsEmpty());
}

// The scripted list gets the walk past reading n1; the server then applies the patch and answers
// with its stored n1, which still lacks the hostname. A failed result therefore does not prove
// that the node is unchanged. The node is created from raw JSON because node_json always writes a
// hostname.
TEST_F(DispatchTest, a_patch_applied_by_the_server_but_unreadable_in_its_answer_fails_the_walk) {
    // The stored n1 lacks its hostname, so only the list answered in its place reads.
    cluster().create("nodeinstances", namespace_,
                     R"({"metadata":{"name":"n1"},"spec":{"status":"idle","upversion":"1","version":"1","upcount":4}})");
    seed({{"n2", "idle"}});
    answer_next_list_with({listed_node("n1", "idle"), listed_node("n2", "idle")});

    const auto result = run(controller::update_node_instance(api(), "9.0", 2));

    ASSERT_FALSE(result);
    const auto* kube = std::get_if<controller::KubeError>(&result.error().value());
    ASSERT_NE(kube, nullptr) << result.error().debug();
    EXPECT_THAT(kube->error.display(), StartsWith("Error deserializing response: missing field `hostname`"));
    EXPECT_THAT(patched(), ElementsAre(patch_target("n1")));
    // No INFO line for n1 although the patch was applied: success is logged only once the answer
    // has been read.
    EXPECT_THAT(controller_lines(), ElementsAre("ERROR Failed to update NodeInstance n1: " + kube->error.debug()));
    EXPECT_EQ(stored_state("n1"), "updating") << "the server applied the patch";
    // The walk ended at n1, so n2 keeps its state even though the limit of 2 had room for it.
    EXPECT_EQ(stored_state("n2"), "idle");
}

}  // namespace
}  // namespace controller_test
