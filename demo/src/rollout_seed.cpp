/*
 * Waits for the agents' NodeInstance objects, then creates one NodeOS, reporting each stage as it
 * goes. seed_rollout reads the image files first, polls through registered_nodes, and only then
 * posts the body built from the same settings. Progress goes to descriptor 1 and errors to 2, and
 * a failed stage ends the run with status 1. Nothing is created in the cluster before the last
 * step, so an earlier failure leaves it unchanged.
 */
#include "rollout_seed.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api_calls.hpp"
#include "cluster/resource_handle.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "output.hpp"

namespace demo {
namespace {

using NodeHandle = cluster::ResourceHandle<crd::NodeInstance>;
constexpr std::chrono::milliseconds registration_poll{250};

std::expected<std::string, std::string> read_text_file(const std::string& path) {
    // No path means no PEM text, which is not an error; a path that cannot be opened is.
    if (path.empty()) return std::string();
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected(fmt::format("cannot read {}", path));
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::expected<ImageFields, std::string> read_image_fields(const ImageSource& source) {
    ImageFields fields{source.url, source.checksum, {}, {}, {}};
    for (auto [path, text] :
         {std::pair{&source.ca_file, &fields.cacert}, std::pair{&source.client_cert_file, &fields.clientcert},
          std::pair{&source.client_key_file, &fields.clientkey}}) {
        auto read = read_text_file(*path);
        if (!read) return std::unexpected(read.error());
        *text = std::move(*read);
    }
    return fields;
}

// "idle at 1.0: 12": how the registered nodes stand, for the line that says they are there.
std::string standing_of(const std::vector<crd::NodeInstance>& nodes) {
    // The map keeps the standings in text order, so the same nodes give the same line whatever
    // order they were listed in.
    std::map<std::string, int> counts;
    for (const crd::NodeInstance& node : nodes) ++counts[fmt::format("{} at {}", node.spec.status, node.spec.version)];
    std::string text;
    for (const auto& [standing, count] : counts) {
        if (!text.empty()) text += ", ";
        text += fmt::format("{}: {}", standing, count);
    }
    return text;
}

// "image URL with its checksum, CA, client certificate and key": what the agents are given.
std::string image_text(const ImageFields& image) {
    if (image.url.empty()) return "no image";
    std::vector<std::string_view> given;
    if (!image.checksum.empty()) given.push_back("checksum");
    if (!image.cacert.empty()) given.push_back("CA");
    if (!image.clientcert.empty()) given.push_back("client certificate");
    if (!image.clientkey.empty()) given.push_back("key");
    std::string text = "image " + image.url;
    for (std::size_t index = 0; index < given.size(); ++index) {
        // The first entry is tested before the last, so a single one gives "with its checksum";
        // three give "with its checksum, CA and key".
        text += index == 0 ? " with its " : (index + 1 == given.size() ? " and " : ", ");
        text += given[index];
    }
    return text;
}

// The namespace's NodeInstance objects once there are at least `wanted`; none at the time-out.
boost::asio::awaitable<std::optional<std::vector<crd::NodeInstance>>> registered_nodes(const NodeHandle& handle,
                                                                                       int wanted,
                                                                                       std::chrono::seconds timeout) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t seen = 0;
    while (true) {
        // A failed listing is not reported; it is retried like one with too few objects, and
        // `seen` keeps the count of the last listing that worked.
        if (auto listed = co_await handle.list({})) {
            std::vector<crd::NodeInstance> nodes = listed->owned_list().items;
            if (nodes.size() >= static_cast<std::size_t>(wanted)) co_return nodes;
            seen = nodes.size();
        }
        // Tested after the listing, so even a time-out of 0 makes one attempt. The deadline does
        // not interrupt a listing or a pause, so the wait can run past it.
        if (std::chrono::steady_clock::now() >= deadline) break;
        timer.expires_after(registration_poll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    write_line(2, fmt::format("seed: only {} of {} NodeInstance objects registered within {}s", seen, wanted,
                              timeout.count()));
    co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<int> seed_rollout(cluster::ClusterClient client, SeedOptions options) {
    auto image = read_image_fields(options.image);
    if (!image) {
        write_line(2, "seed: " + image.error());
        co_return 1;
    }
    const RolloutSetup& rollout = options.rollout;
    // The temporary handle is passed by reference and lives until this full expression ends, which
    // includes the co_await. Storing the awaitable and awaiting it later would leave the coroutine
    // with a dangling reference.
    const auto nodes = co_await registered_nodes(NodeHandle::namespaced(client, rollout.namespace_name), options.nodes,
                                                 options.registration_timeout);
    if (!nodes) co_return 1;
    write_line(1, fmt::format("{} NodeInstance objects registered by their agents in namespace {} ({})", nodes->size(),
                              rollout.namespace_name, standing_of(*nodes)));
    const std::string path = crd::collection_path(crd::NodeOS::identity, rollout.namespace_name);
    // The name depends only on the version, so a second run for the same version in the same
    // namespace is refused with a conflict while the first NodeOS exists.
    if (auto created = co_await create_object(client, path, nodeos_body(rollout, *image)); !created) {
        write_line(2, "seed: " + created.error());
        co_return 1;
    }
    write_line(1, fmt::format("created NodeOS {}: update to {}, concurrent {}, {}", nodeos_name(rollout.to_version),
                              rollout.to_version, rollout.concurrent, image_text(*image)));
    co_return 0;
}

}  // namespace demo
