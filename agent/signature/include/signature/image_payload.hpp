// What a signature says about an image, the envelope's payload: the version it is for and the
// SHA-256 of its bytes, as {"version": "2.0", "sha256": "<64 lowercase hex>"}. Other members are
// skipped so that the statement can grow.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace signature {

// The same shape as the download's digest, so the two pass to each other as they are.
using Digest = std::array<unsigned char, 32>;

struct ImagePayload {
    std::string version;
    Digest sha256{};
};

std::string lowercase_hex(const Digest& digest);

// The message says which member is missing or malformed.
std::expected<ImagePayload, std::string> parse_image_payload(std::string_view bytes);
std::string serialize_image_payload(const ImagePayload& payload);

}  // namespace signature
