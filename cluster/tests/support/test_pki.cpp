#include "test_pki.hpp"

#include <cstdlib>

#include "certificates.hpp"

namespace cluster::testing {

namespace {

PemPair pem_pair(const testcluster::KeyPair& pair) { return {pair.certificate_pem, pair.key_pem}; }

// The test server's own generator makes the CA, server and client certificates; a second run of
// it gives a CA that signed none of them.
TestPki generate() {
    auto material = testcluster::generate_tls_material();
    auto unrelated = testcluster::generate_tls_material();
    if (!material || !unrelated) std::abort();
    return TestPki{pem_pair(material->ca), pem_pair(material->server), pem_pair(material->client),
                   pem_pair(unrelated->ca)};
}

}  // namespace

const TestPki& TestPki::shared() {
    static const TestPki pki = generate();
    return pki;
}

}  // namespace cluster::testing
