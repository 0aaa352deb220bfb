#include "test_pki.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cluster::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void require(bool ok) {
    if (!ok) std::abort();
}

KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Signed by the issuer, or self-signed when there is none.
CertPtr make_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                         const char* alt_names) {
    static long serial = 1;
    CertPtr certificate(X509_new(), &X509_free);
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7 * 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    add_extension(certificate.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (is_ca) add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (alt_names) add_extension(certificate.get(), signer, NID_subject_alt_name, alt_names);
    require(X509_sign(certificate.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0);
    return certificate;
}

std::string to_pem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string to_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

TestPki generate() {
    TestPki pki;
    auto ca_key = new_key();
    auto ca = make_certificate("test ca", ca_key.get(), nullptr, nullptr, true, nullptr);
    pki.ca = {to_pem(ca.get()), to_pem(ca_key.get())};

    auto server_key = new_key();
    auto server = make_certificate("test server", server_key.get(), ca.get(), ca_key.get(), false,
                                   "IP:127.0.0.1,DNS:localhost");
    pki.server = {to_pem(server.get()), to_pem(server_key.get())};

    auto client_key = new_key();
    auto client = make_certificate("test client", client_key.get(), ca.get(), ca_key.get(), false, nullptr);
    pki.client = {to_pem(client.get()), to_pem(client_key.get())};

    auto other_key = new_key();
    auto other = make_certificate("other ca", other_key.get(), nullptr, nullptr, true, nullptr);
    pki.other_ca = {to_pem(other.get()), to_pem(other_key.get())};
    return pki;
}

}  // namespace

const TestPki& TestPki::shared() {
    static const TestPki pki = generate();
    return pki;
}

}  // namespace cluster::testing
