#include "sha256_stream.hpp"

#include <cstdlib>

namespace download::detail {

namespace {

// The digest algorithm is looked up once: EVP_sha256() would fetch it again at every restart.
const EVP_MD* sha256() {
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

}  // namespace

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    // A digest that cannot be made is an OpenSSL that cannot work at all, not a download failure.
    if (!context_ || sha256() == nullptr) std::abort();
    restart();
}

void Sha256Stream::restart() {
    if (EVP_DigestInit_ex(context_.get(), sha256(), nullptr) != 1) std::abort();
    hashed_ = 0;
}

void Sha256Stream::update(std::span<const char> bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) std::abort();
    hashed_ += bytes.size();
}

Sha256Digest Sha256Stream::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size()) std::abort();
    restart();
    return digest;
}

}  // namespace download::detail
