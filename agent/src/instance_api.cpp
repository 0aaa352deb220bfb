/*
 * Sends the agent's requests about the NodeInstance named after its node and turns each answer
 * into a value or a ClusterError. Reading, spec patches and the watch go through the typed handle;
 * creation and the phase patch are built as raw HTTP requests and decoded by object_answer. The
 * resource version that read returns is what a caller hands to watch to go on from that list.
 * Failures come back as values, which is_conflict and is_gone sort by code.
 */
#include "instance_api.hpp"

#include <boost/json/serialize.hpp>

#include "crd/identity.hpp"

namespace agent {
namespace {

using cluster::ClusterError;

std::string field_selector(const std::string& node) { return "metadata.name=" + node; }

// The answer of a request sent as it is, read as one NodeInstance.
std::expected<crd::NodeInstance, ClusterError> object_answer(std::expected<cluster::HttpResponse, ClusterError> answer) {
    // Failures are told apart in order: the send itself failed, the status is outside 200 to 299,
    // or a 2xx body does not decode. In the last case the server has already accepted the write
    // although the caller gets an error.
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status < 200 || answer->status > 299) {
        if (auto status = crd::decode_error_status(answer->body)) return std::unexpected(ClusterError::api(std::move(*status)));
        // A body that does not decode as an error status, such as an HTML page sent with a 502,
        // still yields an error with code 502 and at most 200 bytes of that body, so checks on the
        // code keep working.
        return std::unexpected(ClusterError::api(crd::ErrorStatus{"Failure", answer->body.substr(0, 200), "", static_cast<std::uint16_t>(answer->status)}));
    }
    auto object = crd::decode_nodeinstance(answer->body);
    if (!object) return std::unexpected(ClusterError::decode(std::move(object.error())));
    return std::move(*object);
}

}  // namespace

// client_ is declared before handle_, so the copy is taken before the parameter is moved into the
// handle. Swapping the two members would copy from a moved-from client.
InstanceApi::InstanceApi(cluster::ClusterClient client, std::string namespace_name, std::string node)
    : client_(client),
      handle_(cluster::ResourceHandle<crd::NodeInstance>::namespaced(std::move(client), std::move(namespace_name))),
      node_(std::move(node)) {}

// A missing object is not an error here: the list succeeds without a match, object stays empty,
// and resource_version still gives a point to watch from.
boost::asio::awaitable<std::expected<OwnObject, ClusterError>> InstanceApi::read() const {
    cluster::ListOptions options;
    options.field_selector = field_selector(node_);
    auto listed = co_await handle_.list(options);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    OwnObject own;
    own.resource_version = listed->metadata().resource_version.value_or("");
    for (std::size_t index = 0; index < listed->items().size(); ++index) {
        if (crd::object_name(listed->items()[index].metadata) == node_) own.object = listed->owned(index);
    }
    co_return own;
}

boost::asio::awaitable<std::expected<crd::NodeInstance, ClusterError>> InstanceApi::create(std::string version) const {
    boost::json::object body{
        {"apiVersion", crd::api_version},
        {"kind", "NodeInstance"},
        {"metadata", {{"name", node_}}},
        {"spec",
         {{"hostname", node_},
          {"status", crd::state_idle},
          {"upversion", version},
          {"version", version},
          {"upcount", 0}}},
    };
    cluster::HttpRequest request{"POST",
                                 handle_.collection_path(),
                                 {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                                 boost::json::serialize(body)};
    auto answer = co_await client_.send(std::move(request));
    co_return object_answer(std::move(answer));
}

boost::asio::awaitable<std::expected<crd::NodeInstance, ClusterError>> InstanceApi::patch_spec(
    std::string resource_version, boost::json::object spec) const {
    // In a merge patch, spec fields that are left out keep their value and a null removes the
    // field, so callers pass just what they want changed.
    boost::json::value document = boost::json::object{{"metadata", {{"resourceVersion", resource_version}}},
                                                      {"spec", std::move(spec)}};
    const cluster::PatchOptions options;
    auto patched = co_await handle_.patch(node_, options, cluster::PatchKind::Merge, std::move(document));
    co_return patched;
}

boost::asio::awaitable<std::expected<crd::NodeInstance, ClusterError>> InstanceApi::patch_phase(std::string phase) const {
    // The phase is the agent's alone, so it is written without a resourceVersion: the operator's
    // marks in between are no reason to refuse it.
    boost::json::object document{{"status", {{"phase", phase}}}};
    cluster::HttpRequest request{"PATCH",
                                 handle_.collection_path() + "/" + node_ + "/status",
                                 {{"Content-Type", "application/merge-patch+json"}, {"Accept", "application/json"}},
                                 boost::json::serialize(document)};
    auto answer = co_await client_.send(std::move(request));
    co_return object_answer(std::move(answer));
}

boost::asio::awaitable<std::expected<cluster::WatchStream<crd::NodeInstance>, ClusterError>> InstanceApi::watch(
    std::string resource_version) const {
    cluster::WatchOptions options;
    // The selector must be the one read uses, so that the watch continues the same list.
    options.field_selector = field_selector(node_);
    options.bookmarks = true;
    auto stream = co_await handle_.watch(options, resource_version);
    co_return stream;
}

bool is_conflict(const ClusterError& error) {
    // The kind and the null pointer are tested before the code is read, so a failure that carries
    // no status is simply not a conflict.
    return error.kind() == ClusterError::Kind::Api && error.status() != nullptr && error.status()->code == 409;
}

bool is_gone(const ClusterError& error) {
    return error.kind() == ClusterError::Kind::Api && error.status() != nullptr && error.status()->code == 410;
}

}  // namespace agent
