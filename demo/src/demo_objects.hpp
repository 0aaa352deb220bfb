// The NodeOS the demo asks for, as the JSON body of a create request: one update of the nodes
// of a namespace to another version, with the image the node agents download and check.
#pragma once

#include <string>

namespace demo {

// Where the image comes from and how it is checked: what the node agents read from the NodeOS.
// The three PEM texts are contents, not file names; empty ones stay empty in the NodeOS.
struct ImageFields {
    std::string url;
    std::string checksum;
    std::string cacert;
    std::string clientcert;
    std::string clientkey;
};

struct RolloutSetup {
    std::string namespace_name = "demo";
    std::string to_version = "2.0";
    int concurrent = 3;
};

// "rollout-to-2-0" for 2.0: object names are DNS labels.
std::string nodeos_name(const std::string& version);

// One NodeOS named nodeos_name(to_version) with opstype "update".
std::string nodeos_body(const RolloutSetup& setup, const ImageFields& image);

}  // namespace demo
