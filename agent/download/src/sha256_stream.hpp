// A SHA-256 computed piece by piece as the bytes of a file pass by (OpenSSL's EVP digest), so
// that a download is hashed while it arrives and never read back in a second pass.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

#include "download/image_download.hpp"

namespace download::detail {

class Sha256Stream {
public:
    Sha256Stream();

    void update(std::span<const char> bytes);
    // The digest of every byte since construction or the last restart; the stream then restarts.
    Sha256Digest finish();
    void restart();
    std::uint64_t bytes_hashed() const { return hashed_; }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
    std::uint64_t hashed_ = 0;
};

}  // namespace download::detail
