/*
 * Builds P-256 keys and X.509 certificates in memory and returns them as PEM text. generate()
 * issues two self-signed authorities first and keeps them as Issued, because their live key and
 * certificate handles are needed to sign the leaves. A Spec says what differs between
 * certificates, and issue() turns it into a signed one. shared() runs this once and gives every
 * caller the same set; encrypted_key_pem() works on its own, from a key's PEM.
 */
#include "download_testing/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace download::testing {

namespace {

using KeyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertHandle = std::unique_ptr<X509, decltype(&X509_free)>;
using BioHandle = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr long day = 24L * 60 * 60;

KeyHandle new_key() { return KeyHandle(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// The writer must return 1, as OpenSSL's PEM writers do on success; any other result aborts.
std::string pem_of(const std::function<int(BIO*)>& write) {
    BioHandle bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || write(bio.get()) != 1) std::abort();
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The data still belongs to the BIO and has no terminating zero, so it is copied by size
    // before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

// The context lets OpenSSL work out "hash" from the certificate's public key and "keyid" from the
// issuer's subject key identifier, so both must be set before the call that needs them.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension || X509_add_ext(certificate, extension, -1) != 1) std::abort();
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

struct Spec {
    const char* common_name = nullptr;
    bool is_ca = false;
    const char* extended_key_usage = nullptr;
    const char* subject_alt_names = nullptr;
    // Starting an hour back keeps a certificate valid for a peer whose clock runs slightly behind.
    long valid_from = -3600;  // seconds from now
    long valid_until = 365 * day;
};

struct Issued {
    KeyHandle key;
    CertHandle certificate;
    PemPair pem;
};

// Signed by `issuer`, or self-signed when there is none.
Issued issue(const Spec& spec, const Issued* issuer) {
    KeyHandle key = new_key();
    CertHandle certificate(X509_new(), &X509_free);
    if (!key || !certificate) std::abort();
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear (0xff becomes 0x7f) the serial fits in 16 bytes as a positive DER
    // integer, without a leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(certificate.get()));
    BN_free(serial_number);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), spec.valid_from);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), spec.valid_until);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.common_name), -1,
                               -1, 0);
    // A self-signed certificate is its own signer, so its subject and public key have to be in
    // place before the issuer name and extensions are derived from them.
    X509* signer = issuer ? issuer->certificate.get() : certificate.get();
    EVP_PKEY* signing_key = issuer ? issuer->key.get() : key.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    add_extension(certificate.get(), signer, NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "CA:FALSE");
    add_extension(
        certificate.get(), signer, NID_key_usage,
        spec.is_ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature,keyEncipherment");
    add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
    if (spec.extended_key_usage) add_extension(certificate.get(), signer, NID_ext_key_usage, spec.extended_key_usage);
    if (spec.subject_alt_names) add_extension(certificate.get(), signer, NID_subject_alt_name, spec.subject_alt_names);
    // Signing comes last because the signature covers all fields set above. X509_sign returns the
    // signature's size, so only 0 means failure.
    if (X509_sign(certificate.get(), signing_key, EVP_sha256()) == 0) std::abort();
    PemPair pem{pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }), pem_of([&](BIO* bio) {
                    // No cipher is given, so the key is written unencrypted.
                    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                })};
    return Issued{std::move(key), std::move(certificate), std::move(pem)};
}

constexpr const char* server_names = "IP:127.0.0.1,DNS:localhost";

Spec authority(const char* common_name) {
    Spec spec;
    spec.common_name = common_name;
    spec.is_ca = true;
    return spec;
}

Spec leaf(const char* common_name, const char* extended_key_usage, const char* subject_alt_names) {
    Spec spec;
    spec.common_name = common_name;
    spec.extended_key_usage = extended_key_usage;
    spec.subject_alt_names = subject_alt_names;
    return spec;
}

TestPki generate() {
    const Issued ca = issue(authority("nodeos-download-test-ca"), nullptr);
    const Issued other_ca = issue(authority("nodeos-download-other-ca"), nullptr);
    const Spec server = leaf("artefacts", "serverAuth", server_names);
    // Copied from the server's Spec so that only the dates differ: valid from 172800 to 86400
    // seconds ago. A client that refuses it does so for expiry, not for the name.
    Spec expired = server;
    expired.valid_from = -2 * day;
    expired.valid_until = -day;
    const Spec elsewhere = leaf("elsewhere", "serverAuth", "DNS:elsewhere.example,IP:10.9.9.9");
    const Spec client = leaf("nodeos-agent", "clientAuth", nullptr);
    TestPki pki;
    pki.ca = ca.pem;
    pki.server = issue(server, &ca).pem;
    pki.expired_server = issue(expired, &ca).pem;
    pki.elsewhere_server = issue(elsewhere, &ca).pem;
    pki.client = issue(client, &ca).pem;
    pki.other_ca = other_ca.pem;
    // Same Spec as the trusted server but another signer, so only the chain of trust sets them
    // apart.
    pki.foreign_server = issue(server, &other_ca).pem;
    pki.foreign_client = issue(client, &other_ca).pem;
    return pki;
}

}  // namespace

const TestPki& TestPki::shared() {
    // A local static is initialised once even when several threads arrive together; the others
    // wait for it.
    static const TestPki pki = generate();
    return pki;
}

std::string encrypted_key_pem(const std::string& key_pem, const std::string& passphrase) {
    // The BIO reads the string's own bytes without copying them, so key_pem must outlive it.
    BioHandle source(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), &BIO_free);
    KeyHandle key(PEM_read_bio_PrivateKey(source.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key) std::abort();
    return pem_of([&](BIO* bio) {
        return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), passphrase.data(),
                                             static_cast<int>(passphrase.size()), nullptr, nullptr);
    });
}

}  // namespace download::testing
