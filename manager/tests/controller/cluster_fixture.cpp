/*
 * Gives controller tests a real client against one test API server, which is started for the suite
 * and dropped after it. Cases are kept apart by a fresh namespace and not by a restart: begin_case
 * picks the namespace, then clears the faults, the captured log and the recorded requests. Seeding
 * has to follow begin_case because it writes into that namespace, and it empties the request log
 * again so that assertions see only what the tested code sent. The stored values are read back
 * through the cluster object, not through the client under test.
 */
#include "cluster_fixture.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "logging/capture_sink.hpp"

namespace controller_test {
namespace {

std::optional<testcluster::TestCluster>& shared_cluster() {
    // An optional inside a function is created on first use, and can be emptied and filled again
    // for the next suite.
    static std::optional<testcluster::TestCluster> cluster;
    return cluster;
}

std::string fresh_namespace() {
    // Counts across the whole process, giving ns-0, ns-1 and so on, so nodes left by an earlier
    // case stay out of a later one's lists.
    static std::atomic<int> next{0};
    return "ns-" + std::to_string(next++);
}

// "2024-05-01T08:30:00.123456Z  INFO up_manager::controller: message\n" -> "INFO message"
std::optional<std::string> controller_message(std::string_view line) {
    constexpr std::string_view target = "up_manager::controller: ";
    const auto first_blank = line.find(' ');
    const auto at_target = line.find(target);
    // Lines of other targets give none, which is how controller_lines filters the log.
    if (first_blank == std::string_view::npos || at_target == std::string_view::npos) return std::nullopt;
    // The level is padded on the left to five characters: " INFO" loses its blank in the loop
    // below, while "ERROR" fills all five.
    std::string_view level = line.substr(first_blank + 1, 5);
    while (level.starts_with(' ')) level.remove_prefix(1);
    std::string_view message = line.substr(at_target + target.size());
    if (message.ends_with('\n')) message.remove_suffix(1);
    return std::string(level) + " " + std::string(message);
}

std::string spec_field(const std::string& object_json, std::string_view key) {
    // A missing key or a value that is not a string throws, which fails the test instead of
    // comparing a default.
    return std::string(boost::json::parse(object_json).at("spec").at(key).as_string());
}

}  // namespace

std::string nodeinstances_path(std::string_view ns) { return testcluster::collection_path("nodeinstances", ns); }

void ClusterTest::SetUpTestSuite() {
    // Schema-less definitions: some cases store nodes the operator cannot read, which a cluster
    // holds only under such a definition.
    if (!shared_cluster())
        shared_cluster().emplace(testcluster::TestCluster::start({.extra_args = testcluster::loose_crd_args()}));
}

void ClusterTest::TearDownTestSuite() { shared_cluster().reset(); }

// Valid only between SetUpTestSuite and TearDownTestSuite, as the optional is dereferenced
// unchecked.
testcluster::TestCluster& ClusterTest::cluster() { return *shared_cluster(); }

// Table tests call this once more for each row, so it must reset everything a row can leave
// behind.
void ClusterTest::begin_case() {
    namespace_ = fresh_namespace();
    cluster().clear_faults();
    cluster::ConfigSources sources;
    sources.kubeconfig_env = cluster().kubeconfig_path();
    auto client = cluster::ClusterClient::from_sources(io_.get_executor(), sources);
    ASSERT_TRUE(client) << client.error().display();
    data_ = std::make_shared<const controller::Data>(controller::Data{*client});
    prepare_logger();
    // Comes last, so that nothing sent during the set-up counts as a request of the case.
    cluster().clear_requests();
}

void ClusterTest::prepare_logger() { logging::install_capture_sink().clear(); }

// The upcount of 5 differs from the 0 that a mark writes, so a patch changes it visibly.
std::string ClusterTest::node_json(const Node& node) const {
    boost::json::value object = {
        {"apiVersion", "upgrade.nodeos.dev/v1"},
        {"kind", "NodeInstance"},
        {"metadata", {{"name", node.name}, {"namespace", namespace_}}},
        {"spec",
         {{"hostname", node.name + ".example"},
          {"status", node.state},
          {"upversion", node.upversion},
          {"version", "8.0"},
          {"upcount", 5}}},
    };
    return boost::json::serialize(object);
}

void ClusterTest::seed(const std::vector<Node>& nodes) {
    for (const Node& node : nodes) cluster().create("nodeinstances", namespace_, node_json(node));
    cluster().clear_requests();
}

// The state word is the status field inside the spec, not the object's status subresource.
std::string ClusterTest::stored_state(std::string_view name) {
    return spec_field(cluster().get("nodeinstances", namespace_, name), "status");
}

std::string ClusterTest::stored_upversion(std::string_view name) {
    return spec_field(cluster().get("nodeinstances", namespace_, name), "upversion");
}

// Built in memory only; nothing is created on the server, and the name is the same for every
// object.
controller::SharedNodeOS ClusterTest::nodeos(NodeOSFields fields) const {
    crd::NodeOS object;
    object.metadata.name = "web";
    object.metadata.namespace_name = namespace_;
    object.spec.opstype = std::move(fields.opstype);
    object.spec.osversion = std::move(fields.osversion);
    object.spec.concurrent = fields.concurrent;
    object.spec.clientkey = "secret-key";
    return std::make_shared<const crd::NodeOS>(std::move(object));
}

controller::NodeInstanceApi ClusterTest::api() const {
    return controller::NodeInstanceApi::namespaced(data_->client, namespace_);
}

std::vector<testcluster::RecordedRequest> ClusterTest::recorded_requests() { return cluster().requests(); }

std::vector<std::string> ClusterTest::requests_sent() {
    std::vector<std::string> sent;
    for (const auto& request : cluster().requests()) sent.push_back(request.method + " " + request.target);
    return sent;
}

std::vector<std::string> ClusterTest::controller_lines() const {
    std::vector<std::string> messages;
    for (const std::string& line : logging::install_capture_sink().lines()) {
        if (auto message = controller_message(line)) messages.push_back(std::move(*message));
    }
    return messages;
}

}  // namespace controller_test
