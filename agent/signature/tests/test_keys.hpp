// Keys made afresh for each test run with OpenSSL's EVP, as PEM text, and a signature made with
// EVP directly, so that the tests check the library against OpenSSL rather than against itself.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace signature::testing {

using KeyHandle = std::shared_ptr<EVP_PKEY>;

// "ED25519", "EC" (P-256), "EC-384" or "RSA".
inline KeyHandle generate_key(std::string_view kind) {
    // Stays null for a kind that is not listed, as for a failed generation, and both end in the
    // abort below.
    EVP_PKEY* key = nullptr;
    if (kind == "ED25519") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (kind == "EC") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (kind == "EC-384") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    // The bit count travels through C varargs, where OpenSSL reads a size_t; a plain int literal
    // would have the wrong type.
    if (kind == "RSA") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024});
    if (!key) std::abort();
    return {key, &EVP_PKEY_free};
}

inline std::string pem_of(const KeyHandle& key, bool private_half) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    // No cipher is passed, so the private half is written unencrypted and can be loaded without a
    // passphrase.
    const int written = private_half
                            ? PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                            : PEM_write_bio_PUBKEY(out.get(), key.get());
    if (written != 1) std::abort();
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    // The bytes belong to the BIO, which is freed on return, hence the copy.
    return std::string(data, static_cast<std::size_t>(length));
}

inline std::string evp_sign(const KeyHandle& key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 must be given no digest, whereas ECDSA signs the SHA-256 of the message.
    const EVP_MD* digest = EVP_PKEY_is_a(key.get(), "EC") ? EVP_sha256() : nullptr;
    std::string signature(256, '\0');
    // Goes in as the room available and comes back as the length used: 64 bytes for Ed25519, and a
    // varying number, at most 72, for P-256, whose signatures are DER encoded.
    std::size_t length = signature.size();
    if (EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        std::abort();
    }
    signature.resize(length);
    return signature;
}

inline std::string evp_base64(std::string_view bytes) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // appends. Four bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        static constexpr char digits[] = "0123456789abcdef";
        // High half first, in lower case: the byte 0xa7 becomes "a7".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

}  // namespace signature::testing
