// Loading a kubeconfig: finding the files (KUBECONFIG, else ~/.kube/config), merging them the way
// the Kubernetes tools do (the first file to define a cluster, user or context by name wins; the
// first file with a current-context sets it) and resolving the current context. Relative paths
// are made absolute against the folder of the file that names them. Nothing named here is read.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster/config_sources.hpp"

namespace cluster::detail {

struct KubeconfigCluster {
    std::string server;
    std::optional<std::filesystem::path> certificate_authority;
    std::optional<std::string> certificate_authority_data;  // base64
    bool insecure_skip_tls_verify = false;
    std::optional<std::string> tls_server_name;
    std::optional<std::string> proxy_url;
};

struct ExecConfig {
    std::string api_version;
    std::string command;  // absolute when it named a path relative to the kubeconfig
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool provide_cluster_info = false;
    std::optional<std::string> install_hint;
};

struct KubeconfigUser {
    std::optional<std::string> token;
    std::optional<std::filesystem::path> token_file;
    std::optional<std::filesystem::path> client_certificate;
    std::optional<std::string> client_certificate_data;  // base64
    std::optional<std::filesystem::path> client_key;
    std::optional<std::string> client_key_data;  // base64
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<ExecConfig> exec;
};

struct LoadedKubeconfig {
    std::string context;
    std::optional<std::string> namespace_name;  // the context's "namespace"
    KubeconfigCluster cluster;
    KubeconfigUser user;
};

// The merged configuration's current context (or the context the sources name), or why none
// could be loaded.
std::expected<LoadedKubeconfig, std::string> load_kubeconfig(const ConfigSources& sources);

}  // namespace cluster::detail
