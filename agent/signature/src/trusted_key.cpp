/*
 * Turns the PEM text of one public key into a TrustedKey and checks signatures with it.
 * load_public_key reads the file and hands its text to from_pem, which refuses anything but a
 * single Ed25519 or P-256 public key, with a reason that names the key. The algorithm found there
 * is stored beside the key and later decides in verifies which digest OpenSSL is given.
 */
#include "signature/trusted_key.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "key_facts.hpp"

namespace signature {

namespace {

std::unexpected<std::string> refused(std::string_view name, std::string_view why) {
    return std::unexpected(fmt::format("image key {}: {}", name, why));
}

const EVP_MD* digest_for(KeyAlgorithm algorithm) {
    // Ed25519 hashes the message itself (PureEdDSA): OpenSSL takes no digest for it.
    return algorithm == KeyAlgorithm::EcdsaP256 ? EVP_sha256() : nullptr;
}

}  // namespace

std::string_view algorithm_name(KeyAlgorithm algorithm) {
    return algorithm == KeyAlgorithm::Ed25519 ? "Ed25519" : "ECDSA P-256";
}

TrustedKey::TrustedKey(std::shared_ptr<EVP_PKEY> key, std::string id, KeyAlgorithm algorithm)
    : key_(std::move(key)), id_(std::move(id)), algorithm_(algorithm) {}

std::expected<TrustedKey, std::string> TrustedKey::from_pem(std::string_view pem, std::string_view name) {
    // Tested first, so that a file holding both halves is still refused as private. Leaving BEGIN
    // out of the search also catches typed headers such as BEGIN EC PRIVATE KEY.
    if (pem.find("PRIVATE KEY-----") != std::string_view::npos) {
        return refused(name, "holds a private key; a node needs the public key only (openssl pkey -in KEY -pubout)");
    }
    if (pem.find("-----BEGIN PUBLIC KEY-----") == std::string_view::npos) {
        return refused(name, "not a PEM public key (-----BEGIN PUBLIC KEY-----)");
    }
    if (detail::pem_blocks(pem) != 1) return refused(name, "holds more than one PEM block; give one key per file");
    std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    &BIO_free);
    if (!input) std::abort();
    // Passing a callback keeps OpenSSL from its default one, which asks for a passphrase at the
    // terminal.
    detail::KeyPtr key(PEM_read_bio_PUBKEY(input.get(), nullptr, detail::no_passphrase, nullptr));
    if (!key) return refused(name, "the PEM public key cannot be decoded");
    auto algorithm = detail::supported_algorithm(key.get());
    if (!algorithm) {
        return refused(name, fmt::format("{}; only Ed25519 and ECDSA P-256 keys are accepted", algorithm.error()));
    }
    // Computed before release(), after which key no longer holds the pointer.
    std::string id = detail::key_id_of(key.get());
    return TrustedKey(std::shared_ptr<EVP_PKEY>(key.release(), detail::KeyFree{}), std::move(id), *algorithm);
}

// False stands for a wrong signature, a malformed one and a failed setup alike. EVP_DigestVerify
// can also return a negative value, so only 1 counts as valid.
bool TrustedKey::verifies(std::string_view message, std::string_view signature) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) std::abort();
    if (EVP_DigestVerifyInit(context.get(), nullptr, digest_for(algorithm_), nullptr, key_.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::expected<TrustedKey, std::string> load_public_key(const std::filesystem::path& path) {
    auto text = detail::read_key_file(path);
    if (!text) return refused(path.string(), text.error());
    return TrustedKey::from_pem(*text, path.string());
}

}  // namespace signature
