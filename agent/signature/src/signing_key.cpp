#include "signature/signing_key.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "key_facts.hpp"
#include "signature/envelope.hpp"

namespace signature {

namespace {

std::unexpected<std::string> refused(std::string_view name, std::string_view why) {
    return std::unexpected(fmt::format("key {}: {}", name, why));
}

std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no reason given";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : fmt::format("error {}", code);
}

}  // namespace

SigningKey::SigningKey(std::shared_ptr<EVP_PKEY> key, std::string id, KeyAlgorithm algorithm)
    : key_(std::move(key)), id_(std::move(id)), algorithm_(algorithm) {}

std::expected<SigningKey, std::string> SigningKey::from_pem(std::string_view pem, std::string_view name) {
    if (pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
        pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
        return refused(name, "is encrypted; sign with a decrypted copy (openssl pkey -in KEY -out PLAIN)");
    }
    if (pem.find("PRIVATE KEY-----") == std::string_view::npos) {
        return refused(name, "not a PEM private key (-----BEGIN PRIVATE KEY-----)");
    }
    if (detail::pem_blocks(pem) != 1) return refused(name, "holds more than one PEM block; give one key per file");
    std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    &BIO_free);
    if (!input) std::abort();
    detail::KeyPtr key(PEM_read_bio_PrivateKey(input.get(), nullptr, detail::no_passphrase, nullptr));
    if (!key) return refused(name, fmt::format("the PEM private key cannot be decoded: {}", openssl_reason()));
    auto algorithm = detail::supported_algorithm(key.get());
    if (!algorithm) {
        return refused(name, fmt::format("{}; only Ed25519 and ECDSA P-256 keys are accepted", algorithm.error()));
    }
    std::string id = detail::key_id_of(key.get());
    return SigningKey(std::shared_ptr<EVP_PKEY>(key.release(), detail::KeyFree{}), std::move(id), *algorithm);
}

std::expected<SigningKey, std::string> SigningKey::load(const std::filesystem::path& path) {
    auto text = detail::read_key_file(path);
    if (!text) return refused(path.string(), text.error());
    return from_pem(*text, path.string());
}

std::expected<std::string, std::string> SigningKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) std::abort();
    const EVP_MD* digest = algorithm_ == KeyAlgorithm::EcdsaP256 ? EVP_sha256() : nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t length = 0;
    if (EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, bytes, message.size()) != 1) {
        return std::unexpected(fmt::format("cannot sign: {}", openssl_reason()));
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                       message.size()) != 1) {
        return std::unexpected(fmt::format("cannot sign: {}", openssl_reason()));
    }
    // An ECDSA signature's DER length varies: the first call gave the most it can be.
    signature.resize(length);
    return signature;
}

std::expected<std::string, std::string> sign_image_payload(const SigningKey& key, const ImagePayload& payload) {
    Envelope envelope{std::string(image_payload_type), serialize_image_payload(payload), {}};
    auto sig = key.sign(pre_authentication_encoding(envelope.payload_type, envelope.payload));
    if (!sig) return std::unexpected(std::move(sig.error()));
    envelope.signatures.push_back({key.id(), std::move(*sig)});
    return serialize_envelope(envelope);
}

}  // namespace signature
