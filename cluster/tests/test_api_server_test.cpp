// The request layer against the project's test API server: what the operator does, end to end,
// and what the server recorded of it.
#include <boost/json/parse.hpp>

#include "client_fixture.hpp"
#include "logging/capture_sink.hpp"
#include "testcluster/test_cluster.hpp"

namespace cluster::testing {
namespace {

// The server sets resourceVersion itself and refuses objects that bring one.
std::string for_create(std::string json) {
    // The pattern is 20 characters long, so the search for the closing quote starts at the first
    // character of the value. For `,"resourceVersion":"7"` that quote is at offset 21 and 22
    // characters go, leading comma included. The field must be present and must not be the first
    // in its object, or erase throws.
    auto at = json.find(R"(,"resourceVersion":")");
    json.erase(at, json.find('"', at + 20) + 1 - at);
    return json;
}

// Gives each test its own server and a client configured from the kubeconfig that server provides,
// so the tests share no objects, faults or recorded requests.
class TestApiServerTest : public ClientTest {
protected:
    void SetUp() override {
        server_ = std::make_unique<testcluster::TestCluster>(testcluster::TestCluster::start());
        auto client = ClusterClient::from_sources(io_.get_executor(), ConfigSources{.kubeconfig_env = server_->kubeconfig_path()});
        ASSERT_TRUE(client.has_value()) << client.error().display();
        client_.emplace(std::move(*client));
    }

    // Declared before the client, so it is destroyed after it and outlives the client's use of it.
    std::unique_ptr<testcluster::TestCluster> server_;
    // Optional because the client can only be built in SetUp, once the server has a kubeconfig to
    // offer.
    std::optional<ClusterClient> client_;
};

TEST_F(TestApiServerTest, lists_patches_and_watches_as_the_operator_does) {
    server_->create("nodeinstances", "prod", for_create(nodeinstance_json("n1")));
    // Taken between the two creates: a watch from this version has the later object "web" still
    // ahead of it and reports it as Added.
    auto since = server_->current_resource_version();
    server_->create("nodeoss", "prod", for_create(nodeos_json("web")));
    // Drops what the setup recorded, so the indexes checked at the end count from the client's
    // first call.
    server_->clear_requests();

    auto instances = ResourceHandle<crd::NodeInstance>::namespaced(*client_, "prod");
    auto listed = run(instances.list({}));
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    ASSERT_EQ(listed->items().size(), 1u);

    auto document = boost::json::parse(R"({"spec":{"status":"updating","upversion":"8.2","upcount":0}})");
    auto patched = run(instances.patch("n1", {}, PatchKind::Merge, document));
    ASSERT_TRUE(patched.has_value()) << patched.error().display();
    EXPECT_EQ(patched->spec.status, "updating");
    EXPECT_EQ(patched->spec.upversion, "8.2");

    // The same patch on a name that does not exist must come back as an Api error with its status,
    // not as an exception or an empty success.
    auto missing = run(instances.patch("absent", {}, PatchKind::Merge, document));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().status()->code, 404);

    auto nodeos = ResourceHandle<crd::NodeOS>::all(*client_);
    // The handle and the version are parameters taken by value, so the coroutine frame owns them
    // for as long as it is suspended.
    auto events = run([](ResourceHandle<crd::NodeOS> handle, std::string from) -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> names;
        // The one-second limit lets the watch end by itself; the loop below runs until the stream
        // has no more items.
        auto stream = co_await handle.watch({.timeout_seconds = 1}, from);
        if (!stream) co_return names;
        while (auto item = co_await stream->next()) {
            // Failed items and other kinds of event are passed over, so the comparison below
            // covers the Added objects alone.
            if (*item && std::holds_alternative<crd::Added<crd::NodeOS>>(**item)) {
                names.push_back(*std::get<crd::Added<crd::NodeOS>>(**item).object.metadata.name);
            }
        }
        co_return names;
    }(nodeos, since));
    EXPECT_EQ(events, std::vector<std::string>{"web"});

    // In order: the list, the patch of n1, the patch of "absent" and the watch. Entry 2 is counted
    // but not examined.
    auto recorded = server_->requests();
    ASSERT_EQ(recorded.size(), 4u);
    // The target keeps its "?" even when no query parameters follow.
    EXPECT_EQ(recorded[0].method + " " + recorded[0].target, "GET /apis/upgrade.nodeos.dev/v1/namespaces/prod/nodeinstances?");
    EXPECT_EQ(recorded[1].method + " " + recorded[1].target, "PATCH /apis/upgrade.nodeos.dev/v1/namespaces/prod/nodeinstances/n1?");
    EXPECT_EQ(recorded[1].body, R"({"spec":{"status":"updating","upversion":"8.2","upcount":0}})");
    EXPECT_EQ(recorded[3].target, "/apis/upgrade.nodeos.dev/v1/nodeoss?watch=true&timeoutSeconds=1&resourceVersion=" + since);
}

// Answers of the real server (or of a proxy before it) that are not what the request layer reads:
// each gives the error the request layer defines, and no log line carries the credentials.
TEST_F(TestApiServerTest, answers_that_are_not_the_expected_json_give_the_defined_errors) {
    // Empties the sink first, so the token check at the end looks at lines logged from here on.
    logging::install_capture_sink().clear();
    server_->create("nodeinstances", "prod", for_create(nodeinstance_json("n1")));
    // A fragment without braces: each row puts its own fault fields before it and closes the
    // object after it.
    const std::string list_rule = R"("method":"GET","path":"/apis/upgrade.nodeos.dev/v1/namespaces/prod/nodeinstances")";
    // In this raw string the quotes and the backslash followed by n are literal characters, as the
    // error message shows the body quoted and escaped.
    const std::string throttled = R"("Too many requests, please try again later.\n")";  // the body in debug form
    struct Row {
        std::string name;
        std::string rule;
        bool patch;
        std::optional<ClusterError::Kind> kind;  // absent: the call succeeds
        std::string status;                      // of an Api error: status, message, reason and code
        std::string message;
        std::string reason;
        int code;
    };
    // Two shapes of Api error appear here. A body that is no Status object yields the HTTP status
    // line, the quoted body and a fixed parse-failure reason, as in the throttle and 404 rows. The
    // storage-level 429 is a real Status, so its own "busy" and "TooManyRequests" come through. A
    // 200 with a text body is a Decode error instead, and a bad Warning header must not spoil a
    // successful patch.
    const std::vector<Row> rows{
        {"flow control with Retry-After", R"({"action":"throttle",)" + list_rule + "}", false, ClusterError::Kind::Api,
         "429 Too Many Requests", throttled, "Failed to parse error data", 429},
        {"flow control without Retry-After", R"({"action":"throttle","retry_after_seconds":null,)" + list_rule + "}", false,
         ClusterError::Kind::Api, "429 Too Many Requests", throttled, "Failed to parse error data", 429},
        {"a storage-level 429 Status", R"({"status":429,"reason":"TooManyRequests","message":"busy","retry_after_seconds":1,)" +
             list_rule + "}",
         false, ClusterError::Kind::Api, "Failure", "busy", "TooManyRequests", 429},
        {"the plain-text 404 page of a server without the resource",
         R"({"status":404,"content_type":"text/plain; charset=utf-8","body":"404 page not found\n",)" + list_rule + "}",
         false, ClusterError::Kind::Api, "404 Not Found", R"("404 page not found\n")", "Failed to parse error data", 404},
        {"a text body where JSON was expected", R"({"status":200,"content_type":"text/plain","body":"all good",)" + list_rule + "}",
         false, ClusterError::Kind::Decode, "", "", "", 0},
        {"a malformed Warning header on a successful patch",
         R"({"action":"add_headers","method":"PATCH","path":"/apis/","headers":{"Warning":"not, a \"warning"}})", true,
         std::nullopt, "", "", "", 0},
    };
    auto instances = ResourceHandle<crd::NodeInstance>::namespaced(*client_, "prod");
    auto document = boost::json::parse(R"({"spec":{"upcount":1}})");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each rule is added right before its own call, so the earlier rows run without the later
        // faults.
        server_->add_fault(row.rule);
        std::optional<ClusterError> error;
        if (row.patch) {
            auto patched = run(instances.patch("n1", {}, PatchKind::Merge, document));
            if (!patched) error = patched.error();
        } else {
            auto listed = run(instances.list({}));
            if (!listed) error = listed.error();
        }
        // Checks first whether the call failed at all, since the lines below dereference both
        // optionals.
        ASSERT_EQ(error.has_value(), row.kind.has_value()) << (error ? error->display() : "no error");
        if (!error) continue;
        EXPECT_EQ(error->kind(), *row.kind) << error->display();
        // A Decode error has no status to compare, so the empty strings and the 0 in its row are
        // placeholders.
        if (*row.kind != ClusterError::Kind::Api) continue;
        EXPECT_EQ(error->status()->status, row.status);
        EXPECT_EQ(error->status()->message, row.message);
        EXPECT_EQ(error->status()->reason, row.reason);
        EXPECT_EQ(error->status()->code, row.code);
    }
    // Runs after the last row, so it covers the log output of every fault above.
    for (const std::string& line : logging::install_capture_sink().lines())
        EXPECT_EQ(line.find(server_->token()), std::string::npos) << line;
}

}  // namespace
}  // namespace cluster::testing
