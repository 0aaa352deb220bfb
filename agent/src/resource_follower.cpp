/*
 * Keeps a local copy of a set of objects current through the callbacks in FollowParts. follow()
 * lists, hands the whole list to replace_all, then runs watch_once() again and again from the last
 * version seen. How a watch ended decides what comes next: another watch at once, another watch
 * after a pause, or a new list. The version and the Pause live in follow() and are passed by
 * reference, so the progress one watch makes carries over to the next.
 */
#include "resource_follower.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "instance_api.hpp"
#include "log_target.hpp"
#include "logging/logger.hpp"

namespace agent {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds first_pause{1000};
constexpr std::chrono::milliseconds longest_pause{30000};

// Waits 1, 2, 4, 8, 16 and then 30 seconds on successive calls, since 32 is cut to the longest
// pause; reset() starts again at 1.
class Pause {
public:
    asio::awaitable<void> wait() {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, next_);
        // as_tuple hands a timer error back as a value instead of throwing it out of the retry
        // loop.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        next_ = std::min(next_ * 2, longest_pause);
    }
    void reset() { next_ = first_pause; }

private:
    std::chrono::milliseconds next_ = first_pause;
};

// Gone: the version is too old to watch from. Lost: an event could not be read (past the client's
// bound, or not an event), so the objects may have changed unseen and only a list can tell.
enum class WatchEnd { Ended, Gone, Lost, Failed };

// Other kinds of error leave the last version good to resume from; these two mean something
// arrived that could not be taken in.
bool loses_an_event(const cluster::ClusterError& error) {
    return error.kind() == cluster::ClusterError::Kind::TooLarge || error.kind() == cluster::ClusterError::Kind::Decode;
}

// An error event carries no version, and an object may lack one; the caller then keeps the version
// it had.
template <class T>
std::optional<std::string> version_of(const crd::ResourceEvent<T>& event) {
    return std::visit(
        [](const auto& item) -> std::optional<std::string> {
            using Item = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<Item, crd::Bookmark>) {
                return item.resource_version;
            } else if constexpr (std::is_same_v<Item, crd::ErrorEvent>) {
                return std::nullopt;
            } else {
                return item.object.metadata.resource_version;
            }
        },
        event);
}

// One watch answer, to its end; `resource_version` follows the events.
template <class T>
asio::awaitable<WatchEnd> watch_once(const FollowParts<T>& parts, std::string& resource_version, Pause& pause) {
    auto stream = co_await parts.watch(resource_version);
    if (!stream) {
        if (is_gone(stream.error())) co_return WatchEnd::Gone;
        logging::warn(log_target, "watching {} failed: {}", parts.what, stream.error().display());
        co_return WatchEnd::Failed;
    }
    bool delivered = false;
    while (true) {
        // There are three outcomes: nothing when the stream has ended, an error, or an event.
        auto item = co_await stream->next();
        if (!item) break;
        if (!*item) {
            if (is_gone(item->error())) co_return WatchEnd::Gone;
            logging::warn(log_target, "watching {} failed: {}", parts.what, item->error().display());
            co_return loses_an_event(item->error()) ? WatchEnd::Lost : WatchEnd::Failed;
        }
        crd::ResourceEvent<T>& event = **item;
        if (const auto* failure = std::get_if<crd::ErrorEvent>(&event)) {
            // An expired version can also be reported inside a stream that opened normally, as an
            // error event with code 410.
            if (failure->status.code == 410) co_return WatchEnd::Gone;
            logging::warn(log_target, "watching {}: the server sent an error: {}", parts.what, failure->status.message);
            co_return WatchEnd::Failed;
        }
        // The version has to be read before the event is moved into apply(). A bookmark moves it
        // forward too, which keeps a quiet watch from falling too far behind.
        if (auto version = version_of(event)) resource_version = std::move(*version);
        if (!std::holds_alternative<crd::Bookmark>(event)) {
            parts.apply(std::move(event));
        } else if (parts.bookmark) {
            parts.bookmark();
        }
        delivered = true;
        // Only an event that arrived resets the pause, not the mere opening of a watch, so a
        // server that accepts and closes at once meets growing pauses.
        pause.reset();
    }
    // A watch the server ends at once, again and again, would otherwise be reopened in a tight loop.
    co_return delivered ? WatchEnd::Ended : WatchEnd::Failed;
}

}  // namespace

template <class T>
asio::awaitable<void> follow(FollowParts<T> parts) {
    Pause pause;
    while (true) {
        auto listed = co_await parts.list();
        if (!listed) {
            logging::warn(log_target, "listing {} failed: {}", parts.what, listed.error().display());
            co_await pause.wait();
            continue;
        }
        pause.reset();
        std::string resource_version = std::move(listed->resource_version);
        // The full list replaces what was held, because deletions that happened while no watch was
        // running appear in no later event.
        parts.replace_all(std::move(listed->items));
        while (true) {
            const WatchEnd end = co_await watch_once(parts, resource_version, pause);
            if (end == WatchEnd::Gone) {
                logging::info(log_target, "the watch of {} is too far behind: listing again", parts.what);
                break;
            }
            if (end == WatchEnd::Lost) {
                logging::info(log_target, "the watch of {} lost an event: listing again", parts.what);
                // The same event may be there again at once; the pause keeps that from a tight loop.
                co_await pause.wait();
                break;
            }
            // Failed keeps the version and goes on watching after the pause; Ended does the same
            // without one.
            if (end == WatchEnd::Failed) {
                co_await pause.wait();
            }
        }
    }
}

// The body of the template is in this source file, so each type that is followed needs its
// instantiation here or it will not link.
template asio::awaitable<void> follow(FollowParts<crd::NodeOS> parts);
template asio::awaitable<void> follow(FollowParts<crd::NodeInstance> parts);

}  // namespace agent
