// Writes the kubeconfig through which tests, the operator and kubectl reach the test server: one
// cluster (URL and CA data), a token user with all rights (the current context) and a second user
// and context that authenticate with a client certificate.
#pragma once

#include "certificates.hpp"

#include <expected>
#include <string>

namespace testcluster {

struct KubeconfigContent {
    std::string server_url;
    std::string ca_pem;
    std::string token;
    KeyPair client;
};

std::string render_kubeconfig(const KubeconfigContent& content);
// Writes atomically (a temporary file renamed into place), so a reader never sees half a file.
std::expected<void, std::string> write_kubeconfig(const std::string& path, const KubeconfigContent& content);

}  // namespace testcluster
