// The command line of nodeos-testcluster.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testcluster {

struct ServerOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string kubeconfig_path;
    std::optional<std::string> state_dir;
    std::optional<std::string> token;
    std::optional<std::string> faults_file;
    std::size_t threads = 2;
    std::size_t history_limit = 100000;
    std::chrono::milliseconds bookmark_interval{60000};
    std::chrono::milliseconds idle_timeout{90000};
    std::vector<std::string> crd_files;  // --crd, each replacing the shipped definition of its kind
    std::string emulate = "1.35";
    std::optional<std::set<std::string, std::less<>>> namespaces;  // --namespaces: the only ones that exist
    std::chrono::seconds terminating{0};                // --terminating-seconds
    std::chrono::milliseconds disruption_sync_delay{0};  // --disruption-sync-delay-ms
    bool help = false;
};

std::expected<ServerOptions, std::string> parse_server_options(const std::vector<std::string>& arguments);
std::string server_usage();

}  // namespace testcluster
