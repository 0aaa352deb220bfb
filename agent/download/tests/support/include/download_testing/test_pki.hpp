// Certificates for the download's tests, made at run time with OpenSSL: a CA with a server
// certificate for 127.0.0.1 and localhost and a client certificate, an expired server certificate
// and one for other names from the same CA, and a second CA with a server and a client
// certificate of its own.
#pragma once

#include <string>

namespace download::testing {

struct PemPair {
    std::string certificate;
    std::string key;
};

struct TestPki {
    PemPair ca;
    PemPair server;          // IP:127.0.0.1 and DNS:localhost, signed by `ca`
    PemPair expired_server;  // the same names and signer, expired yesterday
    PemPair elsewhere_server;  // signed by `ca` for other names: DNS:elsewhere.example, IP:10.9.9.9
    PemPair client;          // clientAuth, signed by `ca`
    PemPair other_ca;
    PemPair foreign_server;  // the same names as `server`, signed by `other_ca`
    PemPair foreign_client;  // signed by `other_ca`

    // Made once per process; aborts when OpenSSL cannot make keys at all.
    static const TestPki& shared();
};

// The same key as PEM encrypted with `passphrase`.
std::string encrypted_key_pem(const std::string& key_pem, const std::string& passphrase);

}  // namespace download::testing
