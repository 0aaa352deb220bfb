// The test server's TLS material, made fresh at every start with OpenSSL: a CA, a server
// certificate for 127.0.0.1 and localhost signed by it, and a client certificate signed by it for
// the second kubeconfig user. All as PEM text; nothing is written to disk here.
#pragma once

#include <expected>
#include <string>

namespace testcluster {

struct KeyPair {
    std::string certificate_pem;
    std::string key_pem;
};

struct TlsMaterial {
    KeyPair ca;
    KeyPair server;
    KeyPair client;
};

std::expected<TlsMaterial, std::string> generate_tls_material();

}  // namespace testcluster
