// The objects the demo starts from, as the JSON bodies of create requests: a namespace of nodes
// at one version, all idle, and one NodeOS asking to move them to another version.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace demo {

struct DemoSetup {
    std::string namespace_name = "demo";
    int nodes = 12;
    std::string from_version = "1.0";
    std::string to_version = "2.0";
    int concurrent = 3;
};

// node-01 ... node-NN (two digits at least, so list order is also name order), each idle at
// `from_version` with `upversion` equal to it.
std::vector<std::string> node_instance_bodies(const DemoSetup& setup);

// One NodeOS named "rollout-to-<to_version>" with opstype "update".
std::string nodeos_body(const DemoSetup& setup);

// The merge patch a node agent sends when its work is done: the state word back to "idle" and
// `version` set to the version the node moved to.
boost::json::value finish_patch(const std::string& version);

}  // namespace demo
