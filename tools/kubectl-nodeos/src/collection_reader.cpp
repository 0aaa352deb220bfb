/*
 * Reads a whole collection of custom resources and keeps the readable objects when some of them
 * cannot be decoded. A normal typed list is tried first. Only if decoding it fails is the same
 * collection fetched again as plain text, split into items and decoded one at a time. Items that
 * fail are recorded with their kind, namespace, name and fault, next to the message of the failed
 * list. Errors of other kinds go back to the caller unchanged.
 */
#include "collection_reader.hpp"

#include <boost/json/parse.hpp>

#include "cluster/resource_handle.hpp"
#include "crd/decode_object.hpp"
#include "crd/error_status.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "list_items.hpp"

namespace kubectl_nodeos {
namespace {

namespace asio = boost::asio;

// A member that is missing and one that is not a string both give an empty text, so callers need
// no error path.
std::string member_text(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The object's kind, namespace and name as far as its metadata can be made out.
UnreadableObject identify(std::string_view kind, std::string_view item_text, jsonread::DecodeError fault) {
    // The fault is stored first, so each early return below still reports it, even if the item
    // yields no name.
    UnreadableObject object{std::string(kind), {}, {}, std::move(fault)};
    boost::system::error_code failure;
    const boost::json::value parsed = boost::json::parse(item_text, failure);
    if (failure || !parsed.is_object()) return object;
    const auto* metadata = parsed.get_object().if_contains("metadata");
    if (!metadata || !metadata->is_object()) return object;
    object.namespace_name = member_text(metadata->get_object(), "namespace");
    object.name = member_text(metadata->get_object(), "name");
    // An object without a name may still have a generateName, and a prefix helps the user more
    // than nothing.
    if (object.name.empty()) object.name = member_text(metadata->get_object(), "generateName");
    return object;
}

// The list's metadata.resourceVersion, read apart from the items (which may not read).
std::string list_resource_version(std::string_view answer) {
    // With an error code, malformed text is reported here instead of being thrown, and the version
    // then stays empty.
    boost::system::error_code failure;
    const boost::json::value parsed = boost::json::parse(answer, failure);
    if (failure || !parsed.is_object()) return {};
    const auto* metadata = parsed.get_object().if_contains("metadata");
    if (!metadata || !metadata->is_object()) return {};
    return member_text(metadata->get_object(), "resourceVersion");
}

// The fallback for a list that did not decode. It succeeds only if it finds at least one item to
// blame; in every other case the caller gets the original list error.
template <class T>
std::expected<Collection<T>, cluster::ClusterError> read_items_one_by_one(std::string_view answer,
                                                                          const cluster::ClusterError& list_failure) {
    auto items = split_list_items(answer);
    // Text that cannot be split into items gives nothing better to report than the first failure.
    if (!items) return std::unexpected(list_failure);
    Collection<T> collection;
    for (const ItemText& item : *items) {
        auto object = crd::decode_object<T>(item.text);
        if (object) {
            collection.items.push_back(std::move(*object));
        } else {
            // The fault's position is relative to the item's own text, so place_in_answer relates
            // it to the whole answer before it is stored.
            collection.unreadable.push_back(
                identify(T::identity.kind, item.text, place_in_answer(std::move(object.error()), item)));
        }
    }
    // A fault outside the items (the list's own metadata) names no object: the list error stands.
    if (collection.unreadable.empty()) return std::unexpected(list_failure);
    collection.list_failure = list_failure.display();
    // The version is taken from the same answer as the items, so the two belong together.
    collection.resource_version = list_resource_version(answer);
    return collection;
}

}  // namespace

// The client and path are taken by value because a coroutine can be suspended after its caller's
// arguments are gone.
asio::awaitable<std::expected<std::string, cluster::ClusterError>> get_text(cluster::ClusterClient client,
                                                                            std::string path) {
    cluster::HttpRequest request{"GET", std::move(path), {{"Accept", "application/json"}}, {}};
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    if (response->status >= 200 && response->status < 300) co_return std::move(response->body);
    // A refusal normally carries a status object, whose reason and message are passed on as they
    // are.
    if (auto status = crd::decode_error_status(response->body)) {
        co_return std::unexpected(cluster::ClusterError::api(std::move(*status)));
    }
    // Any other body, such as a proxy's HTML page, is kept as raw text beside the HTTP code, so
    // the cause is not lost.
    crd::ErrorStatus rebuilt{"Failure", response->body, "", static_cast<std::uint16_t>(response->status)};
    co_return std::unexpected(cluster::ClusterError::api(std::move(rebuilt)));
}

// The answer as owning values: the plugin keeps what it lists beyond the answer.
template <class T>
crd::ResourceList<T> owning(crd::ResourceList<T> list) {
    return list;
}
// Node instances arrive in a list type of their own, which has to be turned into owned values
// before the answer goes away.
crd::ResourceList<crd::NodeInstance> owning(const crd::NodeInstanceList& list) { return list.owned_list(); }

// Without a namespace the collection spans all of them. A collection with unreadable objects still
// counts as success, so callers must look at its unreadable entries too.
template <class T>
asio::awaitable<std::expected<Collection<T>, cluster::ClusterError>> read_collection(
    cluster::ClusterClient client, std::optional<std::string> namespace_name) {
    const auto handle = namespace_name ? cluster::ResourceHandle<T>::namespaced(client, *namespace_name)
                                       : cluster::ResourceHandle<T>::all(client);
    auto listed = co_await handle.list(cluster::ListOptions{});
    if (listed) {
        auto list = owning(std::move(*listed));
        Collection<T> collection;
        collection.items = std::move(list.items);
        collection.resource_version = list.metadata.resource_version.value_or("");
        co_return collection;
    }
    // Only a decoding fault can be narrowed down to single items; a refusal or a lost connection
    // would fail the same way again.
    if (listed.error().kind() != cluster::ClusterError::Kind::Decode) co_return std::unexpected(listed.error());
    // This is a second request, so its items reflect the cluster at that moment and not at the
    // time of the failed list.
    auto answer = co_await get_text(client, handle.collection_path());
    if (!answer) co_return std::unexpected(answer.error());
    co_return read_items_one_by_one<T>(*answer, listed.error());
}

// The template's body is visible only in this source file, so each resource type used elsewhere
// needs an instantiation here, or linking fails.
template asio::awaitable<std::expected<Collection<crd::NodeOS>, cluster::ClusterError>> read_collection<crd::NodeOS>(
    cluster::ClusterClient, std::optional<std::string>);
template asio::awaitable<std::expected<Collection<crd::NodeInstance>, cluster::ClusterError>>
read_collection<crd::NodeInstance>(cluster::ClusterClient, std::optional<std::string>);

}  // namespace kubectl_nodeos
