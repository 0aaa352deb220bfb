/*
 * Adapts a typed resource handle to the source and stream interfaces the loop works with. A list
 * page or an opened watch is passed on by move, and a request error is first reduced to a
 * ClusterFailure. The watch hands its caller a stream that owns the underlying connection object
 * and yields one item per call.
 */
#include "nodeos_watch_source.hpp"

#include <utility>

namespace controller_loop {
namespace {

namespace asio = boost::asio;

constexpr std::uint32_t page_size = 500;

class HandleStream final : public EventStream {
public:
    explicit HandleStream(cluster::WatchStream<crd::NodeOS> stream) : stream_(std::move(stream)) {}

    // There are two layers to unwrap: an empty optional means the stream has ended, and a filled
    // one holds either an error or an event. An error is yielded as an item, so the caller can
    // tell it from the end.
    asio::awaitable<std::optional<StreamItem>> next() override {
        auto item = co_await stream_.next();
        if (!item) co_return std::nullopt;
        if (!*item) co_return StreamItem(std::unexpected(failure_of(item->error())));
        co_return StreamItem(std::move(**item));
    }

private:
    cluster::WatchStream<crd::NodeOS> stream_;
};

class HandleSource final : public NodeOSSource {
public:
    explicit HandleSource(cluster::ResourceHandle<crd::NodeOS> handle) : handle_(std::move(handle)) {}

    // Fetches a single page; the caller passes the token of the page before, or none for the
    // first. With 1200 objects and full pages that takes three calls, for 500, 500 and 200.
    asio::awaitable<std::expected<NodeOSList, ClusterFailure>> list_page(
        std::optional<std::string> continue_token) override {
        cluster::ListOptions options;
        options.limit = page_size;
        options.continue_token = std::move(continue_token);
        auto page = co_await handle_.list(std::move(options));
        if (!page) co_return std::unexpected(failure_of(page.error()));
        co_return std::move(*page);
    }

    asio::awaitable<std::expected<std::unique_ptr<EventStream>, ClusterFailure>> watch(
        std::string resource_version) override {
        cluster::WatchOptions options;
        options.bookmarks = true;
        auto stream = co_await handle_.watch(std::move(options), std::move(resource_version));
        if (!stream) co_return std::unexpected(failure_of(stream.error()));
        co_return std::make_unique<HandleStream>(std::move(*stream));
    }

private:
    cluster::ResourceHandle<crd::NodeOS> handle_;
};

}  // namespace

ClusterFailure failure_of(const cluster::ClusterError& error) {
    ClusterFailure failure{std::nullopt, error.debug()};
    // The code is set only for an API error that carries a status; otherwise it stays empty and
    // the debug text alone describes the failure.
    if (error.kind() == cluster::ClusterError::Kind::Api && error.status() != nullptr) {
        failure.api_code = error.status()->code;
    }
    return failure;
}

std::unique_ptr<NodeOSSource> make_nodeos_source(cluster::ResourceHandle<crd::NodeOS> handle) {
    return std::make_unique<HandleSource>(std::move(handle));
}

}  // namespace controller_loop
