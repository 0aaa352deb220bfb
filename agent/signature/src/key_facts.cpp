#include "key_facts.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "signature/image_payload.hpp"

namespace signature::detail {

namespace {

constexpr std::size_t most_key_file_bytes = 64 * 1024;

std::string group_name(EVP_PKEY* key) {
    std::array<char, 64> name{};
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key, name.data(), name.size(), &length) != 1) return {};
    return std::string(name.data(), length);
}

}  // namespace

void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::expected<KeyAlgorithm, std::string> supported_algorithm(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "ED25519")) return KeyAlgorithm::Ed25519;
    if (EVP_PKEY_is_a(key, "EC")) {
        const std::string curve = group_name(key);
        if (curve == "prime256v1" || curve == "P-256") return KeyAlgorithm::EcdsaP256;
        return std::unexpected(curve.empty() ? std::string("an EC key without a named curve")
                                             : fmt::format("an EC key on curve {}", curve));
    }
    const char* type = EVP_PKEY_get0_type_name(key);
    return std::unexpected(fmt::format("a key of type {}", type ? type : "unknown"));
}

std::string key_id_of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    // A key OpenSSL has just decoded can always be encoded again.
    if (length <= 0) std::abort();
    Digest digest{};
    unsigned int digest_length = 0;
    const int hashed = EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &digest_length, EVP_sha256(),
                                  nullptr);
    OPENSSL_free(der);
    if (hashed != 1) std::abort();
    return lowercase_hex(digest);
}

std::expected<std::string, std::string> read_key_file(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::unexpected(fmt::format("cannot read it: {}", std::strerror(errno)));
    std::string text;
    std::array<char, 4096> block{};
    for (;;) {
        const ssize_t got = ::read(descriptor, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(descriptor);
            return std::unexpected(fmt::format("cannot read it: {}", std::strerror(error)));
        }
        if (got == 0) break;
        text.append(block.data(), static_cast<std::size_t>(got));
        if (text.size() > most_key_file_bytes) {
            ::close(descriptor);
            return std::unexpected(fmt::format("larger than {} KiB, not a key file", most_key_file_bytes / 1024));
        }
    }
    ::close(descriptor);
    return text;
}

std::size_t pem_blocks(std::string_view text) {
    std::size_t count = 0;
    for (auto at = text.find("-----BEGIN "); at != std::string_view::npos; at = text.find("-----BEGIN ", at + 1)) {
        ++count;
    }
    return count;
}

int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace signature::detail
