#include "status_watch.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cluster/resource_handle.hpp"
#include "collection_reader.hpp"

namespace kubectl_nodeos {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds relist_pause{2};

std::string key_of(const crd::ObjectMeta& metadata) {
    return metadata.namespace_name.value_or("") + "/" + crd::object_name(metadata);
}

// Everything both watches know, owned by the one thread that runs them.
class WatchedState {
public:
    WatchedState(Scope scope, TableLayout layout, Style style, Printer print)
        : scope_(std::move(scope)), layout_(layout), style_(style), print_(std::move(print)) {}

    auto& objects(const crd::NodeOS*) { return nodeoss_; }
    auto& objects(const crd::NodeInstance*) { return nodes_; }
    std::map<std::string, std::int32_t>& unreadable(const crd::NodeInstance*) { return unreadable_nodes_; }
    std::map<std::string, std::int32_t>& unreadable(const crd::NodeOS*) { return unreadable_nodeoss_; }

    // Called after each full list; nothing is shown before both resources have been listed, so
    // that no row appears with the nodes still missing.
    void listed(const void* kind) {
        if (kind == &nodeoss_) nodeoss_listed_ = true;
        if (kind == &nodes_) nodes_listed_ = true;
    }

    // Prints the header once, then each row whose line differs from the one printed last.
    void show() {
        if (!nodeoss_listed_ || !nodes_listed_) return;
        const std::vector<StatusRow> rows = current_rows();
        if (!header_printed_ && !rows.empty()) {
            print_(table_header(layout_) + "\n");
            header_printed_ = true;
        }
        for (const StatusRow& row : rows) {
            std::string line = table_line(row, layout_, style_);
            std::string& printed = printed_[row.namespace_name + "/" + row.name];
            if (printed == line) continue;
            print_(line + "\n");
            printed = std::move(line);
        }
    }

private:
    std::vector<StatusRow> current_rows() const {
        std::map<std::string, std::vector<crd::NodeInstance>> by_namespace;
        for (const auto& [key, node] : nodes_) by_namespace[node.metadata.namespace_name.value_or("")].push_back(node);
        std::vector<StatusRow> rows;
        for (const auto& [key, object] : nodeoss_) {
            if (scope_.name && crd::object_name(object.metadata) != *scope_.name) continue;
            const std::string namespace_name = object.metadata.namespace_name.value_or("");
            const auto unreadable = unreadable_nodes_.find(namespace_name);
            rows.push_back(status_row(object, by_namespace[namespace_name],
                                      unreadable == unreadable_nodes_.end() ? 0 : unreadable->second));
        }
        return rows;
    }

    Scope scope_;
    TableLayout layout_;
    Style style_;
    Printer print_;
    bool header_printed_ = false;
    bool nodeoss_listed_ = false;
    bool nodes_listed_ = false;
    std::map<std::string, crd::NodeOS> nodeoss_;
    std::map<std::string, crd::NodeInstance> nodes_;
    std::map<std::string, std::int32_t> unreadable_nodes_;   // by namespace
    std::map<std::string, std::int32_t> unreadable_nodeoss_;  // by namespace
    std::map<std::string, std::string> printed_;
};

template <class T>
void replace_all(WatchedState& state, Collection<T> collection) {
    auto& objects = state.objects(static_cast<const T*>(nullptr));
    objects.clear();
    for (T& object : collection.items) {
        std::string key = key_of(object.metadata);
        objects.insert_or_assign(std::move(key), std::move(object));
    }
    auto& unreadable = state.unreadable(static_cast<const T*>(nullptr));
    unreadable.clear();
    for (const UnreadableObject& object : collection.unreadable) ++unreadable[object.namespace_name];
    state.listed(&objects);
}

// Applies one event; the version to resume from, or none when a new list is needed.
template <class T>
std::optional<std::string> apply_event(WatchedState& state, crd::ResourceEvent<T> event) {
    auto& objects = state.objects(static_cast<const T*>(nullptr));
    return std::visit(
        [&](auto&& happened) -> std::optional<std::string> {
            using Event = std::decay_t<decltype(happened)>;
            if constexpr (std::is_same_v<Event, crd::Bookmark>) {
                return happened.resource_version;
            } else if constexpr (std::is_same_v<Event, crd::ErrorEvent>) {
                return std::nullopt;
            } else {
                std::string version = happened.object.metadata.resource_version.value_or("");
                std::string key = key_of(happened.object.metadata);
                if constexpr (std::is_same_v<Event, crd::Deleted<T>>) {
                    objects.erase(key);
                } else {
                    objects.insert_or_assign(std::move(key), std::move(happened.object));
                }
                if (version.empty()) return std::nullopt;
                return version;
            }
        },
        std::move(event));
}

// Lists T, then follows its watch for as long as the process runs.
template <class T>
asio::awaitable<std::expected<void, std::string>> keep_current(cluster::ClusterClient client,
                                                               std::optional<std::string> namespace_name,
                                                               std::shared_ptr<WatchedState> state) {
    const auto handle = namespace_name ? cluster::ResourceHandle<T>::namespaced(client, *namespace_name)
                                       : cluster::ResourceHandle<T>::all(client);
    cluster::WatchOptions options;
    options.bookmarks = true;
    for (;;) {
        auto listed = co_await read_collection<T>(client, namespace_name);
        if (!listed) co_return std::unexpected(listed.error().display());
        std::optional<std::string> version = listed->resource_version;
        replace_all(*state, std::move(*listed));
        state->show();
        if (version->empty()) {
            // Nothing to watch from: list again a little later rather than at once.
            asio::steady_timer pause(co_await asio::this_coro::executor, relist_pause);
            co_await pause.async_wait(asio::use_awaitable);
        }
        while (version && !version->empty()) {
            auto stream = co_await handle.watch(options, *version);
            if (!stream) co_return std::unexpected(stream.error().display());
            while (auto item = co_await stream->next()) {
                if (!*item) {
                    version.reset();
                    break;
                }
                version = apply_event<T>(*state, std::move(**item));
                state->show();
                if (!version) break;
            }
        }
    }
}

}  // namespace

void start_status_watch(asio::any_io_executor executor, cluster::ClusterClient client, Scope scope,
                        TableLayout layout, Style style, Printer print, std::function<void(std::string)> on_error) {
    auto state = std::make_shared<WatchedState>(scope, layout, style, std::move(print));
    auto finished = [on_error](std::exception_ptr fault, std::expected<void, std::string> result) {
        if (fault) std::rethrow_exception(fault);
        if (!result) on_error(result.error());
    };
    asio::co_spawn(executor, keep_current<crd::NodeOS>(client, scope.namespace_name, state), finished);
    asio::co_spawn(executor, keep_current<crd::NodeInstance>(client, scope.namespace_name, state), finished);
}

}  // namespace kubectl_nodeos
