// The `checksum` text of a NodeOS: 64 hexadecimal digits of a SHA-256, optionally after "sha256:".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "download/image_download.hpp"

namespace download {

// Any other form is refused with a message that says what was wrong (length, a non-hex
// character, another algorithm's prefix).
std::expected<Sha256Digest, std::string> parse_checksum(std::string_view text);
std::string hex_text(const Sha256Digest& digest);

}  // namespace download
