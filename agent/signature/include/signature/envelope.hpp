// The DSSE v1 envelope that carries an image's signature, as JSON:
//     {"payloadType": "...", "payload": "<base64>", "signatures": [{"keyid": "...", "sig": "<base64>"}]}
// and the pre-authentication encoding, the exact bytes a signature covers. Reading checks the
// form only (members, types, strict base64, the size bound); whether a signature verifies, and
// what the payload says, is image_verification's concern.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace signature {

inline constexpr std::string_view image_payload_type = "application/vnd.nodeos.image.v1+json";
// A signature file is a few hundred bytes; anything past this is not one.
inline constexpr std::size_t most_envelope_bytes = 64 * 1024;

struct EnvelopeSignature {
    std::string keyid;  // a hint at most: never trusted, may be empty
    std::string sig;    // decoded
};

struct Envelope {
    std::string payload_type;
    std::string payload;  // decoded
    std::vector<EnvelopeSignature> signatures;
};

// The message says what is wrong with the text ("not JSON: ...", "\"payload\" is not valid
// base64", "larger than 64 KiB"); unknown members are skipped.
std::expected<Envelope, std::string> parse_envelope(std::string_view text);
std::string serialize_envelope(const Envelope& envelope);

// "DSSEv1" SP LEN(type) SP type SP LEN(payload) SP payload, each LEN in ASCII decimal.
std::string pre_authentication_encoding(std::string_view payload_type, std::string_view payload);

}  // namespace signature
