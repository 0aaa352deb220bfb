/*
 * Renders the cluster, its two users and their contexts as YAML text and puts it on disk through a
 * temporary file. PEM texts are base64-encoded into the "-data" fields, while the URL and token
 * are inserted as given.
 */
#include "kubeconfig_writer.hpp"

#include "base64.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

namespace testcluster {

std::string render_kubeconfig(const KubeconfigContent& content) {
    // Doubled braces are fmt's escape, so preferences comes out as {}.
    return fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: testcluster
  cluster:
    server: {0}
    certificate-authority-data: {1}
users:
- name: testcluster-admin
  user:
    token: {2}
- name: testcluster-cert
  user:
    client-certificate-data: {3}
    client-key-data: {4}
contexts:
- name: testcluster
  context:
    cluster: testcluster
    user: testcluster-admin
    namespace: default
- name: testcluster-cert
  context:
    cluster: testcluster
    user: testcluster-cert
    namespace: default
current-context: testcluster
preferences: {{}}
)",
                       content.server_url, base64_encode(content.ca_pem), content.token,
                       base64_encode(content.client.certificate_pem), base64_encode(content.client.key_pem));
}

std::expected<void, std::string> write_kubeconfig(const std::string& path, const KubeconfigContent& content) {
    // Sits beside the target, which keeps the rename within one directory.
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << render_kubeconfig(content);
        // Flushing here brings buffered write errors to light before the old file is replaced; the
        // block's end then closes the stream.
        if (!out.flush()) return std::unexpected(fmt::format("cannot write {}", temporary));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(fmt::format("cannot rename {} to {}", temporary, path));
    return {};
}

}  // namespace testcluster
