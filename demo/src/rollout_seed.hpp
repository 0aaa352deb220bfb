// Starting the demo's rollout: waits until the node agents have registered their NodeInstance
// objects, then creates the NodeOS that asks for the new version, carrying the image's URL and
// checksum and the PEM files of its download server's CA and of the agents' client certificate.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"
#include "demo_objects.hpp"

namespace demo {

// Where the NodeOS's image fields come from; the three files are read when the NodeOS is made.
// An empty URL makes a NodeOS without an image (the agents then only run their hooks).
struct ImageSource {
    std::string url;
    std::string checksum;
    std::string ca_file;
    std::string client_cert_file;
    std::string client_key_file;
};

struct SeedOptions {
    RolloutSetup rollout;
    int nodes = 12;  // NodeInstance objects to wait for
    ImageSource image;
    std::chrono::seconds registration_timeout{30};
};

// 0 when the NodeOS was created (one line on standard output for each stage), 1 when the agents
// did not all register in time, a file could not be read or the server refused (on standard error).
boost::asio::awaitable<int> seed_rollout(cluster::ClusterClient client, SeedOptions options);

}  // namespace demo
