// Whether an image may be installed: its DSSE envelope carries at least one signature that
// verifies under a key the node trusts, and the signed statement binds the image: the version is
// the mark's, the SHA-256 is the one computed while the image streamed in and the NodeOS's
// checksum. Every refusal is final (another try fetches the same answer) and reads as one line
// for the phase and the log, starting "image V: ".
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "signature/image_payload.hpp"
#include "signature/trusted_key.hpp"

namespace signature {

struct ImageFacts {
    std::string version;  // the mark's version V
    Digest streamed{};    // computed over the bytes as they arrived (or over a kept file)
    Digest checksum{};    // the NodeOS's checksum
};

struct VerifiedImage {
    std::string key_id;  // the trusted key whose signature verified
};

struct SignatureRefusal {
    enum class Reason {
        NotEnvelope,     // "image V: the signature file is not a DSSE envelope: <why>"
        OtherType,       // "image V: the signature file is for ..., not for a node image"
        NotTrusted,      // "image V: no signature by a trusted key"
        BadStatement,    // "image V: the signed payload is not an image statement: <why>"
        OtherVersion,    // "image V: signed for version W"
        DigestDiffers,   // "image V: signed digest differs"
    };
    Reason reason;
    std::string message;
};

// Signatures are tried against every key (a keyid is a hint an attacker also writes); what the
// payload says is read only once a signature over it verified.
std::expected<VerifiedImage, SignatureRefusal> verify_image_signature(std::string_view envelope_text,
                                                                      std::span<const TrustedKey> keys,
                                                                      const ImageFacts& image);

// The refusal for an envelope that could not even be read whole, such as a signature file the
// fetch found larger than most_envelope_bytes.
SignatureRefusal not_an_envelope(std::string_view version, std::string_view why);

}  // namespace signature
