#include "signature/image_verification.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "signature/envelope.hpp"

namespace signature {

namespace {

using Reason = SignatureRefusal::Reason;

constexpr std::size_t most_shown_characters = 64;

// Text the signature file chose goes into the phase: printable ASCII only, and short.
std::string shown(std::string_view text) {
    std::string safe;
    for (const char c : text.substr(0, most_shown_characters)) safe.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    if (text.size() > most_shown_characters) safe += "...";
    return safe;
}

std::unexpected<SignatureRefusal> refused(Reason reason, std::string_view version, std::string_view what) {
    return std::unexpected(SignatureRefusal{reason, fmt::format("image {}: {}", shown(version), what)});
}

// The trusted key that signed the encoding, if any.
const TrustedKey* signer_of(const Envelope& envelope, std::span<const TrustedKey> keys) {
    const std::string signed_bytes = pre_authentication_encoding(envelope.payload_type, envelope.payload);
    for (const EnvelopeSignature& signature : envelope.signatures) {
        const auto found = std::ranges::find_if(
            keys, [&](const TrustedKey& key) { return key.verifies(signed_bytes, signature.sig); });
        if (found != keys.end()) return &*found;
    }
    return nullptr;
}

}  // namespace

SignatureRefusal not_an_envelope(std::string_view version, std::string_view why) {
    return refused(Reason::NotEnvelope, version, fmt::format("the signature file is not a DSSE envelope: {}", why))
        .error();
}

std::expected<VerifiedImage, SignatureRefusal> verify_image_signature(std::string_view envelope_text,
                                                                      std::span<const TrustedKey> keys,
                                                                      const ImageFacts& image) {
    auto envelope = parse_envelope(envelope_text);
    if (!envelope) return std::unexpected(not_an_envelope(image.version, envelope.error()));
    if (envelope->payload_type != image_payload_type) {
        return refused(Reason::OtherType, image.version,
                       fmt::format("the signature file is for \"{}\", not for a node image ({})",
                                   shown(envelope->payload_type), image_payload_type));
    }
    const TrustedKey* signer = signer_of(*envelope, keys);
    if (!signer) return refused(Reason::NotTrusted, image.version, "no signature by a trusted key");
    auto statement = parse_image_payload(envelope->payload);
    if (!statement) {
        return refused(Reason::BadStatement, image.version,
                       fmt::format("the signed payload is not an image statement: {}", statement.error()));
    }
    if (statement->version != image.version) {
        return refused(Reason::OtherVersion, image.version,
                       fmt::format("signed for version {}", shown(statement->version)));
    }
    if (statement->sha256 != image.streamed || statement->sha256 != image.checksum) {
        return refused(Reason::DigestDiffers, image.version, "signed digest differs");
    }
    return VerifiedImage{signer->id()};
}

}  // namespace signature
