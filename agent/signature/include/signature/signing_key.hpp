// The administrator's side: a private key (PEM, Ed25519 or ECDSA P-256, not encrypted) that
// signs an image's statement into a DSSE envelope, the file a node fetches beside the image.
// The envelope names the key by the id a node gives its public half.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "signature/image_payload.hpp"
#include "signature/trusted_key.hpp"

namespace signature {

class SigningKey {
public:
    // "key FILE: <what is wrong>" for a file that cannot be read or is not an accepted private key.
    static std::expected<SigningKey, std::string> load(const std::filesystem::path& path);
    static std::expected<SigningKey, std::string> from_pem(std::string_view pem, std::string_view name);

    const std::string& id() const { return id_; }
    KeyAlgorithm algorithm() const { return algorithm_; }
    // PureEdDSA, or ECDSA over SHA-256 with a DER signature; the failure is OpenSSL's reason.
    std::expected<std::string, std::string> sign(std::string_view message) const;

private:
    SigningKey(std::shared_ptr<EVP_PKEY> key, std::string id, KeyAlgorithm algorithm);

    std::shared_ptr<EVP_PKEY> key_;
    std::string id_;
    KeyAlgorithm algorithm_;
};

// The envelope text (JSON) of `payload` signed by `key`.
std::expected<std::string, std::string> sign_image_payload(const SigningKey& key, const ImagePayload& payload);

}  // namespace signature
