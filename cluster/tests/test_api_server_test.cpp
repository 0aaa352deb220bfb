// The request layer against the project's test API server: what the operator does, end to end,
// and what the server recorded of it.
#include <boost/json/parse.hpp>

#include "client_fixture.hpp"
#include "testcluster/test_cluster.hpp"

namespace cluster::testing {
namespace {

// The server sets resourceVersion itself and refuses objects that bring one.
std::string for_create(std::string json) {
    auto at = json.find(R"(,"resourceVersion":")");
    json.erase(at, json.find('"', at + 20) + 1 - at);
    return json;
}

class TestApiServerTest : public ClientTest {
protected:
    void SetUp() override {
        server_ = std::make_unique<testcluster::TestCluster>(testcluster::TestCluster::start());
        auto client = ClusterClient::from_sources(io_.get_executor(), ConfigSources{.kubeconfig_env = server_->kubeconfig_path()});
        ASSERT_TRUE(client.has_value()) << client.error().display();
        client_.emplace(std::move(*client));
    }

    std::unique_ptr<testcluster::TestCluster> server_;
    std::optional<ClusterClient> client_;
};

TEST_F(TestApiServerTest, lists_patches_and_watches_as_the_operator_does) {
    server_->create("nodeinstances", "prod", for_create(nodeinstance_json("n1")));
    auto since = server_->current_resource_version();
    server_->create("nodeoss", "prod", for_create(nodeos_json("web")));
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

    auto missing = run(instances.patch("absent", {}, PatchKind::Merge, document));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().status()->code, 404);

    auto nodeos = ResourceHandle<crd::NodeOS>::all(*client_);
    auto events = run([](ResourceHandle<crd::NodeOS> handle, std::string from) -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> names;
        auto stream = co_await handle.watch({.timeout_seconds = 1}, from);
        if (!stream) co_return names;
        while (auto item = co_await stream->next()) {
            if (*item && std::holds_alternative<crd::Added<crd::NodeOS>>(**item)) {
                names.push_back(*std::get<crd::Added<crd::NodeOS>>(**item).object.metadata.name);
            }
        }
        co_return names;
    }(nodeos, since));
    EXPECT_EQ(events, std::vector<std::string>{"web"});

    auto recorded = server_->requests();
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[0].method + " " + recorded[0].target, "GET /apis/upgrade.nodeos.dev/v1/namespaces/prod/nodeinstances?");
    EXPECT_EQ(recorded[1].method + " " + recorded[1].target, "PATCH /apis/upgrade.nodeos.dev/v1/namespaces/prod/nodeinstances/n1?");
    EXPECT_EQ(recorded[1].body, R"({"spec":{"status":"updating","upversion":"8.2","upcount":0}})");
    EXPECT_EQ(recorded[3].target, "/apis/upgrade.nodeos.dev/v1/nodeoss?watch=true&timeoutSeconds=1&resourceVersion=" + since);
}

}  // namespace
}  // namespace cluster::testing
