// Standard base64 (RFC 4648 section 4, with padding) as a DSSE envelope carries its payload and
// signatures. Decoding is strict: only the canonical encoding of some bytes is accepted (no
// blanks, no line breaks, no missing padding, no stray bits), so one envelope has one reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace signature {

std::string encode_base64(std::string_view bytes);
// Nothing when `text` is not the canonical encoding of some bytes.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace signature
