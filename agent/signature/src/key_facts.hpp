// What the public and the private side of a key share: which algorithms are accepted (Ed25519,
// and ECDSA on P-256 only), the key's id (the hex SHA-256 of its DER SubjectPublicKeyInfo, the
// same from either half), and reading a small key file.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "signature/trusted_key.hpp"

namespace signature::detail {

struct KeyFree {
    void operator()(EVP_PKEY* key) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The message names what the key is instead ("an RSA key", "an EC key on curve secp384r1").
std::expected<KeyAlgorithm, std::string> supported_algorithm(EVP_PKEY* key);
std::string key_id_of(EVP_PKEY* key);

// The whole file, refused past a size no key file reaches.
std::expected<std::string, std::string> read_key_file(const std::filesystem::path& path);

// How many PEM blocks ("-----BEGIN ") the text holds.
std::size_t pem_blocks(std::string_view text);

// OpenSSL would otherwise ask for a passphrase on the terminal.
int no_passphrase(char* buffer, int size, int writing, void* context);

}  // namespace signature::detail
