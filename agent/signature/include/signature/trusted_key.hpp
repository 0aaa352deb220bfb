// A public key that images may be signed with, as it lives on the node: a PEM file
// ("-----BEGIN PUBLIC KEY-----") holding one Ed25519 or ECDSA P-256 key. Any other kind is
// refused when the key is loaded, so a node never runs with a key it would silently not use.
// A key is named by its id, the hex SHA-256 of its DER SubjectPublicKeyInfo (what
// `openssl pkey -pubin -outform DER | sha256sum` prints). Keys are immutable and may be shared
// between threads.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace signature {

enum class KeyAlgorithm { Ed25519, EcdsaP256 };

std::string_view algorithm_name(KeyAlgorithm algorithm);  // "Ed25519", "ECDSA P-256"

class TrustedKey {
public:
    // `name` is what a message calls the key (its file); the message is one line naming it.
    static std::expected<TrustedKey, std::string> from_pem(std::string_view pem, std::string_view name);

    const std::string& id() const { return id_; }
    KeyAlgorithm algorithm() const { return algorithm_; }

    // Whether `signature` is this key's signature of `message`: PureEdDSA for Ed25519, ECDSA
    // over SHA-256 with a DER signature for P-256.
    bool verifies(std::string_view message, std::string_view signature) const;

private:
    TrustedKey(std::shared_ptr<EVP_PKEY> key, std::string id, KeyAlgorithm algorithm);

    std::shared_ptr<EVP_PKEY> key_;
    std::string id_;
    KeyAlgorithm algorithm_;
};

// "image key FILE: <what is wrong>" when the file cannot be read or is not an accepted key.
std::expected<TrustedKey, std::string> load_public_key(const std::filesystem::path& path);

}  // namespace signature
