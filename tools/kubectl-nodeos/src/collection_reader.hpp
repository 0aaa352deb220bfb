// Reading the NodeOS and NodeInstance collections as the operator reads them: one list request
// through the operator's ResourceHandle and its list reader. When that reader refuses the answer
// (one object the operator cannot read makes the whole list fail), the answer is fetched again
// as text and each element is read on its own with the same object reader, so that every
// unreadable object is named with its message and its position in the answer, and the readable
// ones are still counted.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"
#include "cluster/cluster_error.hpp"
#include "jsonread/decode_error.hpp"

namespace kubectl_nodeos {

struct UnreadableObject {
    std::string kind;                 // "NodeOS" or "NodeInstance"
    std::string namespace_name;       // as far as its metadata reads; empty when unknown
    std::string name;                 // likewise
    jsonread::DecodeError fault;      // positioned in the whole list answer
};

template <class T>
struct Collection {
    std::vector<T> items;  // the readable objects, in the server's order
    std::vector<UnreadableObject> unreadable;
    // The operator's own text for the failed list ("Error deserializing response: ..."), set
    // whenever an object is unreadable.
    std::optional<std::string> list_failure;
    std::string resource_version;  // of the list, for a watch to start from
};

// Lists T in one namespace, or in all when `namespace_name` is none. Instantiated for crd::NodeOS
// and crd::NodeInstance.
template <class T>
boost::asio::awaitable<std::expected<Collection<T>, cluster::ClusterError>> read_collection(
    cluster::ClusterClient client, std::optional<std::string> namespace_name);

// GET of one path; the body of a 2xx answer, else the error the operator's client would give.
boost::asio::awaitable<std::expected<std::string, cluster::ClusterError>> get_text(cluster::ClusterClient client,
                                                                                   std::string path);

}  // namespace kubectl_nodeos
