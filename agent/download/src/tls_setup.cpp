#include "tls_setup.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include <fmt/format.h>

namespace download::detail {

namespace {

namespace ssl = boost::asio::ssl;

using BioHandle = std::unique_ptr<BIO, decltype(&BIO_free)>;
using CertHandle = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A view of the text as an OpenSSL source: nothing is copied, nothing touches the disk.
BioHandle memory_source(const std::string& text) {
    return BioHandle(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Failed reads leave entries in OpenSSL's per-thread queue, which the TLS stream would later take
// for its own failure; every path out of here leaves it empty.
std::unexpected<std::string> refused(std::string message) {
    ERR_clear_error();
    return std::unexpected(std::move(message));
}

bool only_end_of_input_left() {
    const unsigned long last = ERR_peek_last_error();
    return ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
}

// Every certificate of a PEM text, in order; none or a damaged one is an error.
std::expected<std::vector<CertHandle>, std::string> read_certificates(const std::string& pem, std::string_view field) {
    auto source = memory_source(pem);
    if (!source) return refused("out of memory reading " + std::string(field));
    std::vector<CertHandle> certificates;
    ERR_clear_error();
    while (X509* certificate = PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(certificate, &X509_free);
    }
    if (certificates.empty() && only_end_of_input_left())
        return refused(fmt::format("{} holds no PEM certificate", field));
    if (!only_end_of_input_left()) {
        return refused(fmt::format("{}: certificate {} is not valid PEM", field, certificates.size() + 1));
    }
    ERR_clear_error();
    return certificates;
}

std::expected<void, std::string> trust_authorities(ssl::context& context, const std::string& ca_pem) {
    if (ca_pem.empty()) {
        boost::system::error_code failed;
        context.set_default_verify_paths(failed);
        if (failed) return refused("cannot load the system's trusted certificates: " + failed.message());
        return {};
    }
    auto authorities = read_certificates(ca_pem, "cacert");
    if (!authorities) return std::unexpected(authorities.error());
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    for (const auto& authority : *authorities) {
        // The store takes its own reference; the same certificate twice is harmless.
        if (X509_STORE_add_cert(store, authority.get()) != 1 &&
            ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
            return refused("cacert: a certificate cannot be added to the trusted set");
        }
    }
    ERR_clear_error();
    return {};
}

// An encrypted key cannot be opened without a passphrase, and OpenSSL would ask for one on the
// terminal; answering "none" makes the read fail instead.
int refuse_passphrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

std::expected<void, std::string> present_client_certificate(ssl::context& context, const TlsMaterial& material) {
    const bool has_certificate = !material.client_cert_pem.empty();
    const bool has_key = !material.client_key_pem.empty();
    if (has_certificate && !has_key) return refused("clientcert is set but clientkey is not; give both or neither");
    if (has_key && !has_certificate) return refused("clientkey is set but clientcert is not; give both or neither");
    if (!has_certificate) return {};

    auto chain = read_certificates(material.client_cert_pem, "clientcert");
    if (!chain) return std::unexpected(chain.error());
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_use_certificate(native, chain->front().get()) != 1) return refused("clientcert cannot be used");
    for (std::size_t i = 1; i < chain->size(); ++i) {
        // add0 takes ownership only on success.
        if (SSL_CTX_add0_chain_cert(native, (*chain)[i].get()) != 1)
            return refused("clientcert: its chain cannot be used");
        (void)(*chain)[i].release();
    }

    auto source = memory_source(material.client_key_pem);
    if (!source) return refused("out of memory reading clientkey");
    bool passphrase_asked = false;
    KeyHandle key(PEM_read_bio_PrivateKey(source.get(), nullptr, &refuse_passphrase, &passphrase_asked),
                  &EVP_PKEY_free);
    if (!key && passphrase_asked) return refused("clientkey is encrypted; an unencrypted PEM key is needed");
    if (!key) return refused("clientkey is not a PEM private key");
    if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
        return refused("clientkey does not match clientcert");
    }
    ERR_clear_error();
    return {};
}

}  // namespace

std::expected<TlsContextPtr, std::string> make_tls_context(const TlsMaterial& material) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    context->set_verify_mode(ssl::verify_peer);
    if (auto trusted = trust_authorities(*context, material.ca_pem); !trusted) return std::unexpected(trusted.error());
    if (auto presented = present_client_certificate(*context, material); !presented) {
        return std::unexpected(presented.error());
    }
    return context;
}

}  // namespace download::detail
