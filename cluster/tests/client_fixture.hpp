// Shared set-up of the client integration tests: a raw TLS server, a kubeconfig pointing at it,
// a client made from that kubeconfig, and a way to run the client's coroutines to completion.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "client_settings.hpp"
#include "cluster/client.hpp"
#include "cluster/resource_handle.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "support/raw_tls_server.hpp"
#include "temp_dir.hpp"

namespace cluster::testing {

// Both arguments are pasted in without escaping, so they must not contain quotes or backslashes.
// The clientkey value is a fixed marker that can be searched for in output.
inline std::string nodeos_json(const std::string& name, const std::string& resource_version = "1") {
    return R"({"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeOS","metadata":{"name":")" + name +
           R"(","namespace":"prod","resourceVersion":")" + resource_version +
           R"("},"spec":{"opstype":"update","osversion":"8.2","concurrent":2,"downloadurl":"u","checksum":"c",)"
           R"("cacert":"ca","clientcert":"cc","clientkey":"PRIVATE-KEY"}})";
}

// The namespace is fixed, so lists of these objects belong to requests for "prod". The name is
// pasted in unescaped here as well.
inline std::string nodeinstance_json(const std::string& name) {
    return R"({"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance","metadata":{"name":")" + name +
           R"(","namespace":"prod","resourceVersion":"3"},"spec":{"hostname":"h","status":"idle","upversion":"8.1",)"
           R"("version":"8.1","upcount":0}})";
}

// `user_yaml` and `cluster_extra` are spliced in as they are: each line needs four spaces of
// indent and a line break at its end, or the YAML around them breaks. An empty `ca_pem` leaves the
// certificate-authority-data line out altogether, rather than writing an empty one.
inline std::string kubeconfig_text(const std::string& server, const std::string& ca_pem, const std::string& user_yaml,
                                   const std::string& cluster_extra = "") {
    return "current-context: test\n"
           "clusters:\n- name: test\n  cluster:\n    server: " + server + "\n" +
           (ca_pem.empty() ? "" : "    certificate-authority-data: " + detail::encode_base64(ca_pem) + "\n") +
           cluster_extra +
           "users:\n- name: test\n  user:\n" + user_yaml +
           "contexts:\n- name: test\n  context: {cluster: test, user: test}\n";
}

class ClientTest : public ::testing::Test {
protected:
    static const TestPki& pki() { return TestPki::shared(); }

    // A client for `server` from a kubeconfig written with these parts.
    std::expected<ClusterClient, ClusterError> client_for(const std::string& server_url, const std::string& ca_pem,
                                                          const std::string& user_yaml,
                                                          const std::string& cluster_extra = "",
                                                          ClientLimits limits = {}) {
        // The file's place matters: relative paths in `user_yaml` start from the kube directory,
        // so creds/token means kube/creds/token under `dir_`.
        auto path = dir_.write("kube/config", kubeconfig_text(server_url, ca_pem, user_yaml, cluster_extra));
        return ClusterClient::from_sources(io_.get_executor(), ConfigSources{.kubeconfig_env = path.string()},
                                           operator_program, limits);
    }

    ClusterClient token_client(const RawTlsServer& server, ClientLimits limits = {}) {
        auto client = client_for(server.url(), pki().ca.certificate, "    token: test-token\n", "", limits);
        if (!client) ADD_FAILURE() << client.error().display();
        return *client;
    }

    // Runs the task on the calling thread. The context's run() returns when no work is left, so
    // the future is ready by then; get() hands over the result or rethrows what the coroutine
    // threw.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // A context that ran out of work stays stopped, and without the restart a second call
        // would return at once and leave get() waiting for ever.
        io_.restart();
        auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        io_.run();
        return future.get();
    }

    // Nothing on this context advances outside run(), so a test that sleeps between two calls runs
    // no handler of its client meanwhile.
    boost::asio::io_context io_;
    TempDir dir_;
};

}  // namespace cluster::testing
