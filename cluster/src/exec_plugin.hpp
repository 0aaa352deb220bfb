// Running a Kubernetes exec credential plugin (client.authentication.k8s.io v1 and v1beta1):
// spawned without a shell, with the process environment plus the configured variables and
// KUBERNETES_EXEC_INFO, its standard output read as an ExecCredential. Nothing the plugin prints
// ever reaches an error text.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client_settings.hpp"
#include "cluster/cluster_error.hpp"

namespace cluster::detail {

struct ExecCredential {
    std::optional<std::string> token;
    std::optional<std::string> client_certificate_pem;
    std::optional<std::string> client_key_pem;
    std::optional<std::chrono::system_clock::time_point> expiry;
};

std::expected<ExecCredential, ClusterError> run_exec_plugin(const ExecAuth& exec);

// Reads the plugin's output; `api_version` is the one the kubeconfig asked for.
std::expected<ExecCredential, ClusterError> parse_exec_output(std::string_view output, std::string_view api_version);

// An RFC 3339 timestamp ("2024-05-01T08:30:00Z", fractions and offsets allowed).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace cluster::detail
