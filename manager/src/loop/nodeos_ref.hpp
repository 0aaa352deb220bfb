// NodeOSRef: the controller loop's name for one NodeOS. Name and namespace are its identity;
// the resourceVersion and uid seen when the reference was made ride along for the log lines and
// play no part in equality or hashing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "crd/nodeos.hpp"

namespace controller_loop {

struct NodeOSRef {
    std::string name;
    std::optional<std::string> namespace_name;
    std::optional<std::string> resource_version;
    std::optional<std::string> uid;

    static NodeOSRef of(const crd::NodeOS& object);

    // "NodeOS.v1.<group>/<name>" and ".<namespace>" when there is one: the form in the log span.
    std::string display() const;
    // NodeOSRef { name: "web", namespace: Some("prod"), resource_version: Some("12"), uid: None }
    std::string debug() const;

    friend bool operator==(const NodeOSRef& left, const NodeOSRef& right) {
        return left.name == right.name && left.namespace_name == right.namespace_name;
    }
};

struct NodeOSRefHash {
    std::size_t operator()(const NodeOSRef& ref) const;
};

}  // namespace controller_loop
