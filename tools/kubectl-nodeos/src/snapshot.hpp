// One reading of everything a command looks at: the NodeOS objects in scope and, for every
// namespace that holds one of them, that namespace's NodeInstance objects as one list, which is
// what each run of the operator lists.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"
#include "collection_reader.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"

namespace kubectl_nodeos {

struct Scope {
    std::optional<std::string> namespace_name;  // none: all namespaces
    std::optional<std::string> name;            // one NodeOS
};

struct Snapshot {
    Collection<crd::NodeOS> nodeoss;                                 // in scope, in the server's order
    std::map<std::string, Collection<crd::NodeInstance>> namespaces;  // by namespace
    // The names of every readable NodeOS of each namespace read, NAME or not: the operator runs
    // them all, uncoordinated.
    std::map<std::string, std::vector<std::string>> nodeos_names;
};

// A failure is the client's error; a NAME that is not there is an error too ("not found").
boost::asio::awaitable<std::expected<Snapshot, std::string>> take_snapshot(cluster::ClusterClient client, Scope scope);

// The namespace of a NodeOS, or "" when its metadata names none.
std::string namespace_of(const crd::NodeOS& object);

}  // namespace kubectl_nodeos
