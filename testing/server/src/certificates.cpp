/*
 * Builds a small certificate chain in memory with OpenSSL and returns it as PEM text. Three P-256
 * keys come first, then the self-signed CA, then the server and client certificates, which need
 * the finished CA as issuer and its key for signing. One function makes all three certificates
 * from a short description of each. OpenSSL objects are held by owning handles, so an early return
 * frees what was made so far.
 */
#include "certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

namespace testcluster {

namespace {

using KeyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertHandle = std::unique_ptr<X509, decltype(&X509_free)>;

// The handle is null when key generation fails; generate_tls_material checks all three keys before
// it uses one.
KeyHandle new_key() { return KeyHandle(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// Runs a PEM writer against a memory BIO and returns what it wrote. The writer must return 1 for
// success, as OpenSSL's PEM functions do; otherwise the result is an empty string.
std::string pem_of(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || write(bio.get()) != 1) return {};
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied before the handle
    // frees it.
    return std::string(data, static_cast<std::size_t>(size));
}

// Parses `value` in OpenSSL's configuration syntax, where a leading "critical," marks the
// extension as critical. The context gives access to both certificates: the subject key identifier
// is computed from the subject's public key, and the authority key identifier is taken from the
// issuer.
bool add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) return false;
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(extension);
    return added;
}

// What differs between the three certificates. The strings are borrowed, not owned, and must
// outlive the call to make_certificate; string literals do.
struct CertificateSpec {
    const char* common_name;
    const char* organisation;  // may be null
    bool is_ca;
    const char* key_usage;
    const char* extended_key_usage;  // may be null
    const char* subject_alt_names;   // may be null
};

// Signs a certificate for `key` with `issuer_key`; a null issuer makes it self-signed.
CertHandle make_certificate(const CertificateSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
    CertHandle certificate(X509_new(), &X509_free);
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial below 2^127, so its DER form needs no extra leading
    // zero byte.
    serial[0] &= 0x7f;
    BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(certificate.get()));
    BN_free(serial_number);
    // Starting an hour in the past lets a peer whose clock runs somewhat behind accept the
    // certificate at once.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * 365);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    if (spec.organisation)
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.organisation), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.common_name), -1, -1, 0);
    // A self-signed certificate names itself as issuer, which works only because its subject was
    // filled in just above.
    X509* signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    // The public key must already be set, since "hash" is computed from it. The chain stops at the
    // first extension that fails. The authority key identifier is added only for issued
    // certificates and relies on the CA already having its subject key identifier.
    bool ok = add_extension(certificate.get(), signer, NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "CA:FALSE") &&
              add_extension(certificate.get(), signer, NID_key_usage, spec.key_usage) &&
              add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash") &&
              (!issuer || add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid")) &&
              (!spec.extended_key_usage || add_extension(certificate.get(), signer, NID_ext_key_usage, spec.extended_key_usage)) &&
              (!spec.subject_alt_names || add_extension(certificate.get(), signer, NID_subject_alt_name, spec.subject_alt_names));
    // Signing comes last because the signature covers all the fields and extensions above.
    // X509_sign returns the signature's size, or 0 on failure.
    if (!ok || X509_sign(certificate.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return CertHandle(nullptr, &X509_free);
    return certificate;
}

// No cipher is passed for the private key, so its PEM text is unencrypted.
KeyPair to_pem(X509* certificate, EVP_PKEY* key) {
    return KeyPair{pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); }),
                   pem_of([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); })};
}

}  // namespace

std::expected<TlsMaterial, std::string> generate_tls_material() {
    KeyHandle ca_key = new_key();
    KeyHandle server_key = new_key();
    KeyHandle client_key = new_key();
    if (!ca_key || !server_key || !client_key) return std::unexpected("cannot generate EC keys");
    CertHandle ca = make_certificate({"nodeos-testcluster-ca", nullptr, true, "critical,keyCertSign,cRLSign,digitalSignature", nullptr, nullptr},
                                     ca_key.get(), nullptr, nullptr);
    if (!ca) return std::unexpected("cannot create the CA certificate");
    // The alternative names are what TLS clients match the host against; an address needs the IP:
    // form, because a DNS: entry does not match it.
    CertHandle server = make_certificate({"nodeos-testcluster", nullptr, false, "critical,digitalSignature,keyEncipherment",
                                          "serverAuth", "IP:127.0.0.1,DNS:localhost"},
                                         server_key.get(), ca.get(), ca_key.get());
    // Kubernetes reads the common name of a client certificate as the user and the organisation as
    // a group, so this user belongs to system:masters.
    CertHandle client = make_certificate({"testcluster-admin", "system:masters", false, "critical,digitalSignature,keyEncipherment",
                                          "clientAuth", nullptr},
                                         client_key.get(), ca.get(), ca_key.get());
    if (!server || !client) return std::unexpected("cannot create the server or client certificate");
    return TlsMaterial{to_pem(ca.get(), ca_key.get()), to_pem(server.get(), server_key.get()),
                       to_pem(client.get(), client_key.get())};
}

}  // namespace testcluster
