// Where the client configuration comes from: the process environment by default; tests and tools
// may point each source somewhere else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace cluster {

struct ConfigSources {
    std::optional<std::string> kubeconfig_env;  // KUBECONFIG: paths separated by ":"
    std::optional<std::string> home;            // for ~/.kube/config
    std::optional<std::string> service_host;    // KUBERNETES_SERVICE_HOST
    std::optional<std::string> service_port;    // KUBERNETES_SERVICE_PORT
    std::filesystem::path service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
    std::optional<std::string> https_proxy;     // HTTPS_PROXY, else https_proxy
    std::optional<std::string> no_proxy;        // NO_PROXY, else no_proxy
    // A kubeconfig context to use in place of the current-context (kubectl's --context).
    std::optional<std::string> context;

    static ConfigSources from_process();
};

// The namespace named by the kubeconfig context the sources select, which kubectl takes when no
// namespace is given; none when that context names none or no kubeconfig can be loaded.
std::optional<std::string> context_namespace(const ConfigSources& sources);

}  // namespace cluster
