// ResourceHandle<T>: a typed handle on one resource kind at one scope (all namespaces or one).
// Each call is exactly one HTTP request; nothing is retried, cached or kept between calls.
// Instantiated for crd::NodeOS and crd::NodeInstance.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "cluster/client.hpp"
#include "cluster/cluster_error.hpp"
#include "cluster/options.hpp"
#include "crd/nodeinstance_list.hpp"
#include "crd/resource_event.hpp"
#include "crd/resource_list.hpp"

namespace cluster {

// The events of one watch answer, then its end.
template <class T>
class WatchStream {
public:
    class Impl;
    explicit WatchStream(std::unique_ptr<Impl> impl);
    WatchStream(WatchStream&&) noexcept;
    WatchStream& operator=(WatchStream&&) noexcept;
    ~WatchStream();

    // The next event or failure item, or none when the stream has ended.
    boost::asio::awaitable<std::optional<std::expected<crd::ResourceEvent<T>, ClusterError>>> next();

private:
    std::unique_ptr<Impl> impl_;
};

// What a list request answers: NodeInstance lists, counted and walked run after run, are read
// into views over their answer; other lists into owning values.
template <class T>
struct ListAnswerOf {
    using type = crd::ResourceList<T>;
};
template <>
struct ListAnswerOf<crd::NodeInstance> {
    using type = crd::NodeInstanceList;
};
template <class T>
using ListAnswer = typename ListAnswerOf<T>::type;

template <class T>
class ResourceHandle {
public:
    static ResourceHandle all(ClusterClient client);
    static ResourceHandle namespaced(ClusterClient client, std::string namespace_name);

    const std::string& collection_path() const { return collection_path_; }
    const std::optional<std::string>& namespace_name() const { return namespace_; }

    boost::asio::awaitable<std::expected<ListAnswer<T>, ClusterError>> list(ListOptions options) const;

    boost::asio::awaitable<std::expected<T, ClusterError>> patch(std::string name, PatchOptions options,
                                                                 PatchKind kind,
                                                                 boost::json::value document) const;

    boost::asio::awaitable<std::expected<WatchStream<T>, ClusterError>> watch(WatchOptions options,
                                                                              std::string resource_version) const;

    // Names the collection path and namespace; shows nothing of the client.
    std::string debug_text() const;

private:
    ResourceHandle(ClusterClient client, std::optional<std::string> namespace_name);

    ClusterClient client_;
    std::optional<std::string> namespace_;
    std::string collection_path_;
};

}  // namespace cluster
