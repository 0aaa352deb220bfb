// Certificates for tests, made at run time by the test server's generator: a CA, a server
// certificate for 127.0.0.1 and localhost signed by it, a client certificate signed by it, and an
// unrelated second CA.
#pragma once

#include <string>

namespace cluster::testing {

struct PemPair {
    std::string certificate;
    std::string key;
};

struct TestPki {
    PemPair ca;
    PemPair server;
    PemPair client;
    PemPair other_ca;

    // Made once per test binary.
    static const TestPki& shared();
};

}  // namespace cluster::testing
