/*
 * Keeps a Mirror in step with the cluster through two coroutines, one for each kind, running on
 * the caller's executor. Each one lists its kind, replaces that half of the copy, and then applies
 * watch events until a new list is needed or an error comes up. The resource version is the thread
 * through it all: the list supplies the first, each applied event or bookmark supplies the next,
 * and losing it means listing again. Changes are announced only after the copy has been updated,
 * and the two coroutines share a flag so that one failure at most is reported.
 */
#include "object_watch.hpp"

#include <chrono>
#include <exception>
#include <expected>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cluster/resource_handle.hpp"

namespace kubectl_nodeos {
namespace {

namespace asio = boost::asio;

// The wait before trying again after a failure that was ridden out, a list without a version, or a
// watch that ended without delivering anything.
constexpr std::chrono::seconds relist_pause{2};

template <class T>
MirroredObjects<T>& objects_of(Mirror& mirror) {
    if constexpr (std::is_same_v<T, crd::NodeOS>) {
        return mirror.nodeoss;
    } else {
        return mirror.nodes;
    }
}

// Lists and events must build the same key for an object, or a deletion would miss its entry. An
// object without a namespace gets "/name".
std::string key_of(const crd::ObjectMeta& metadata) {
    return metadata.namespace_name.value_or("") + "/" + crd::object_name(metadata);
}

// A failure that may pass by itself: the connection, the server's own trouble, its throttling.
bool may_pass(const cluster::ClusterError& error) {
    using Kind = cluster::ClusterError::Kind;
    if (error.kind() == Kind::Transport || error.kind() == Kind::Service || error.kind() == Kind::ReadEvents) {
        return true;
    }
    // An error without a status counts as lasting here. With one, 429 and 503 may pass, while 403
    // and 404 do not.
    const crd::ErrorStatus* status = error.status();
    return status && (status->code == 429 || status->code >= 500);
}

// The version asked for is no longer available to watch from, which calls for a new list and not
// for a failure.
bool too_old(const cluster::ClusterError& error) { return error.status() && error.status()->code == 410; }

// The timer runs on the calling coroutine's own executor, so only that coroutine waits and the
// other kind is still followed on the same thread.
asio::awaitable<void> pause() {
    asio::steady_timer timer(co_await asio::this_coro::executor, relist_pause);
    co_await timer.async_wait(asio::use_awaitable);
}

template <class T>
void replace_all(MirroredObjects<T>& mirrored, Collection<T> collection) {
    // Clearing first drops objects deleted while no watch was open. Nothing suspends between here
    // and the end, so no reaction on this thread sees a half-filled copy.
    mirrored.objects.clear();
    for (T& object : collection.items) {
        // The key is built before the object is moved from.
        std::string key = key_of(object.metadata);
        mirrored.objects.insert_or_assign(std::move(key), std::move(object));
    }
    mirrored.unreadable = std::move(collection.unreadable);
    mirrored.listed = true;
}

// What one event leads to: where the watch may go on from, and whether the callers need to be
// told. The two are independent, as an event can change the copy and still force a new list.
struct EventOutcome {
    std::optional<std::string> resume_version;  // none: list again
    bool changed = false;
};

template <class T>
EventOutcome apply_event(MirroredObjects<T>& mirrored, crd::ResourceEvent<T> event) {
    return std::visit(
        [&](auto&& happened) -> EventOutcome {
            using Event = std::decay_t<decltype(happened)>;
            if constexpr (std::is_same_v<Event, crd::Bookmark>) {
                // A bookmark carries no object. It only moves the version forward, so that a
                // reopened watch starts later.
                return {happened.resource_version, false};
            } else if constexpr (std::is_same_v<Event, crd::ErrorEvent>) {
                // An ERROR event gives no version to resume from, whatever its code, so it leads
                // to a new list.
                return {std::nullopt, false};
            } else {
                // Version and key are copied out first, because the object is moved into the map
                // below.
                std::string version = happened.object.metadata.resource_version.value_or("");
                const std::string key = key_of(happened.object.metadata);
                // An object that reads now is no longer unreadable.
                std::erase_if(mirrored.unreadable, [&](const UnreadableObject& object) {
                    return object.namespace_name + "/" + object.name == key;
                });
                if constexpr (std::is_same_v<Event, crd::Deleted<T>>) {
                    mirrored.objects.erase(key);
                } else {
                    mirrored.objects.insert_or_assign(key, std::move(happened.object));
                }
                // The change stands and is announced, but without a version the watch could not be
                // resumed after it.
                if (version.empty()) return {std::nullopt, true};
                return {std::move(version), true};
            }
        },
        std::move(event));
}

// Follows watches from `version` until a new list is needed (returns), or a watch cannot be
// opened (the error).
template <class T>
asio::awaitable<std::expected<void, cluster::ClusterError>> watch_until_relist(cluster::ResourceHandle<T> handle,
                                                                             std::string version,
                                                                             std::shared_ptr<Mirror> mirror,
                                                                             std::function<void()> changed) {
    // A default expected holds success, which to the caller means "list again" and not "finished".
    const std::expected<void, cluster::ClusterError> relist;
    cluster::WatchOptions options;
    options.bookmarks = true;
    for (;;) {
        // Each pass opens the watch from the newest version seen, so events already applied are
        // not asked for again.
        auto stream = co_await handle.watch(options, version);
        if (!stream) co_return std::unexpected(stream.error());
        bool delivered = false;
        while (auto item = co_await stream->next()) {
            delivered = true;
            if (!*item) {
                // An event that does not read leaves the copy short of an object: list again. A
                // stream cut off goes on from the last version, as a stream that ended does.
                if (item->error().kind() == cluster::ClusterError::Kind::Decode) co_return relist;
                break;
            }
            EventOutcome outcome = apply_event(objects_of<T>(*mirror), std::move(**item));
            // Announced before the version is checked, so that a change is shown even when a new
            // list follows it.
            if (outcome.changed) changed();
            if (!outcome.resume_version) co_return relist;
            version = std::move(*outcome.resume_version);
        }
        // A server that ends every watch at once is not asked again at full speed.
        if (!delivered) co_await pause();
    }
}

template <class T>
asio::awaitable<std::expected<void, std::string>> follow(cluster::ClusterClient client,
                                                         std::optional<std::string> namespace_name,
                                                         std::shared_ptr<Mirror> mirror, std::function<void()> changed,
                                                         FollowOptions options) {
    const auto handle = namespace_name ? cluster::ResourceHandle<T>::namespaced(client, *namespace_name)
                                       : cluster::ResourceHandle<T>::all(client);
    // Refers into the Mirror, which the shared pointer in this coroutine's frame keeps alive
    // across every suspension.
    const MirroredObjects<T>& mirrored = objects_of<T>(*mirror);
    // Riding out starts after the first list: a cluster that cannot be reached at all, or a
    // wrong kubeconfig, is an error at once.
    const auto rides_out = [&](const cluster::ClusterError& error) {
        return options.ride_out_failures && mirrored.listed && may_pass(error);
    };
    for (;;) {
        auto listed = co_await read_collection<T>(client, namespace_name);
        if (!listed) {
            if (!rides_out(listed.error())) co_return std::unexpected(listed.error().display());
            co_await pause();
            continue;
        }
        // Copied before the list is moved into the copy on the next line.
        std::string version = listed->resource_version;
        replace_all(objects_of<T>(*mirror), std::move(*listed));
        changed();
        if (version.empty()) {
            // Nothing to watch from: list again a little later rather than at once.
            co_await pause();
            continue;
        }
        auto watched = co_await watch_until_relist<T>(handle, std::move(version), mirror, changed);
        // A finished watch and a 410 both go straight back to listing, without a pause and
        // whatever ride_out_failures says. Other errors end the follow unless they can be ridden
        // out.
        if (watched || too_old(watched.error())) continue;
        if (!rides_out(watched.error())) co_return std::unexpected(watched.error().display());
        co_await pause();
    }
}

}  // namespace

void follow_objects(asio::any_io_executor executor, cluster::ClusterClient client,
                    std::optional<std::string> namespace_name, std::shared_ptr<Mirror> mirror,
                    std::function<void()> changed, std::function<void(std::string)> failed, FollowOptions options) {
    // Both completion handlers share this flag, so if both kinds fail, only the first failure
    // reaches the caller.
    auto reported = std::make_shared<bool>(false);
    auto finished = [failed, reported](std::exception_ptr fault, std::expected<void, std::string> result) {
        // An exception is not turned into a failure text: it leaves through the call that runs the
        // executor.
        if (fault) std::rethrow_exception(fault);
        if (result || *reported) return;
        *reported = true;
        failed(result.error());
    };
    // The two follows are independent. When one fails the other goes on, so it is for the caller's
    // failed callback to stop the executor.
    asio::co_spawn(executor, follow<crd::NodeOS>(client, namespace_name, mirror, changed, options), finished);
    asio::co_spawn(executor, follow<crd::NodeInstance>(client, namespace_name, mirror, changed, options), finished);
}

}  // namespace kubectl_nodeos
