/*
 * Checks verify_image_signature against envelopes built by hand, signed and encoded with OpenSSL
 * directly. The helpers stack up: statement makes the payload, encoding the bytes to sign, and
 * envelope the JSON around them. A single table then pairs each envelope with either the id of the
 * key that must be reported or the exact reason and message of the refusal. Most refused rows
 * spoil one thing in an otherwise good envelope, so the reason shows which check caught it.
 */
#include "signature/image_verification.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_keys.hpp"

namespace signature {
namespace {

using namespace signature::testing;
using Reason = SignatureRefusal::Reason;

constexpr std::string_view our_type = "application/vnd.nodeos.image.v1+json";

Digest digest_of(std::string_view bytes) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// The encoding is spelled out here rather than taken from the library, so that a library that
// signs and verifies the same wrong bytes still fails.
std::string encoding(std::string_view type, std::string_view payload) {
    // Both lengths count bytes and are part of what is signed, so text cannot move between type
    // and payload unnoticed. Type "x" with payload "{}" gives "DSSEv1 1 x 2 {}".
    return fmt::format("DSSEv1 {} {} {} {}", type.size(), type, payload.size(), payload);
}

// One signature to put in an envelope. Its type is kept apart from the envelope's payloadType, so
// a test can make the two disagree.
struct Signer {
    KeyHandle key;
    std::string type = std::string(our_type);  // what the signature covers
};

// The type argument only fills payloadType; each signature covers its signer's own type. Both go
// into the JSON unescaped, so the type must not contain quotes or backslashes.
std::string envelope(std::string_view type, std::string_view payload, const std::vector<Signer>& signers) {
    std::string signatures;
    for (const Signer& signer : signers) {
        if (!signatures.empty()) signatures += ",";
        // The signature is over the raw payload, while the envelope carries it in base64.
        const std::string sig = evp_sign(signer.key, encoding(signer.type, payload));
        // The keyid is "k" throughout, which is no key's id. The accepted rows therefore also show
        // that a match is found by trying the keys, not by trusting this hint.
        signatures += fmt::format(R"({{"keyid":"k","sig":"{}"}})", evp_base64(sig));
    }
    return fmt::format(R"({{"payloadType":"{}","payload":"{}","signatures":[{}]}})", type, evp_base64(payload),
                       signatures);
}

std::string statement(std::string_view version, std::string_view image) {
    return fmt::format(R"({{"version":"{}","sha256":"{}"}})", version, sha256_hex(image));
}

TEST(VerifyImageSignature, accepts_only_a_trusted_signature_over_a_statement_that_binds_the_image) {
    const KeyHandle ed = generate_key("ED25519");
    const KeyHandle ec = generate_key("EC");
    const KeyHandle stranger = generate_key("ED25519");
    const std::vector<TrustedKey> keys{*TrustedKey::from_pem(pem_of(ed, false), "ed"),
                                       *TrustedKey::from_pem(pem_of(ec, false), "ec")};
    const std::string image = "the image bytes";
    // The second member is the digest of the streamed image, the third the NodeOS's checksum. They
    // agree here; one row below passes facts in which they differ.
    const ImageFacts facts{"2.0", digest_of(image), digest_of(image)};
    const std::string good = statement("2.0", image);
    const std::string good_ed = envelope(our_type, good, {{ed}});

    // An envelope whose payload was swapped after signing: the signature still covers `good`.
    std::string swapped = good_ed;
    // The new payload is a well-formed statement for version 2.0 with another image's digest.
    // Expecting NotTrusted rather than DigestDiffers pins the order: the signature is judged
    // before the statement is read.
    swapped.replace(swapped.find(evp_base64(good)), evp_base64(good).size(), evp_base64(statement("2.0", "other")));
    std::string large = good_ed;
    // One byte over the limit, 65537 in all. Trailing spaces leave the JSON valid and the
    // signature good, so size alone can be the cause of the refusal.
    large.resize(64 * 1024 + 1, ' ');
    std::string wrapped = envelope(our_type, good, {{ed}});
    // The searched text is 11 characters long, so +20 lands 9 characters into the base64. What
    // goes in is a backslash and an n, which JSON decodes to a line break; a raw one would already
    // fail as bad JSON.
    wrapped.insert(wrapped.find("\"payload\":\"") + 20, "\\n");

    struct Row {
        std::string name;
        std::string envelope;
        std::string signer;  // the key id accepted; empty: refused with `reason` and `message`
        Reason reason;
        std::string message;
        ImageFacts facts;
    };
    auto accepted = [&](std::string name, std::string text, const TrustedKey& key) {
        // NotTrusted only fills the field: the loop does not look at the reason of an accepted
        // row.
        return Row{std::move(name), std::move(text), key.id(), Reason::NotTrusted, "", facts};
    };
    auto refused = [&](std::string name, std::string text, Reason reason, std::string message,
                       std::optional<ImageFacts> other_facts = std::nullopt) {
        return Row{std::move(name), std::move(text), "", reason, std::move(message), other_facts.value_or(facts)};
    };
    const std::string not_envelope = "image 2.0: the signature file is not a DSSE envelope: ";
    const std::string untrusted = "image 2.0: no signature by a trusted key";
    const std::string other_type = "application/vnd.other+json";
    // The base64 rows need care. "QQ" lacks the "==" that one byte requires. In "QR==" the R is
    // 17, binary 010001, and its last four bits belong to no byte and should be zero, as they are
    // in "QQ==". The format {:A>64} pads an empty string to 64 letters A, which are hex digits in
    // the wrong case.
    const Row rows[] = {
        accepted("good Ed25519 signature", good_ed, keys[0]),
        accepted("good ECDSA P-256 signature", envelope(our_type, good, {{ec}}), keys[1]),
        accepted("other members of the statement are skipped",
                 envelope(our_type, fmt::format(R"({{"built":"today","version":"2.0","sha256":"{}"}})", sha256_hex(image)),
                          {{ec}}),
                 keys[1]),
        accepted("two signatures, the second by a trusted key", envelope(our_type, good, {{stranger}, {ed}}), keys[0]),
        refused("signed by a key the node does not hold", envelope(our_type, good, {{stranger}}), Reason::NotTrusted,
                untrusted),
        refused("payload replaced after signing", swapped, Reason::NotTrusted, untrusted),
        refused("payloadType rewritten to ours over a signature of another type",
                envelope(our_type, good, {{ed, other_type}}), Reason::NotTrusted, untrusted),
        refused("payloadType of another kind", envelope(other_type, good, {{ed, other_type}}), Reason::OtherType,
                "image 2.0: the signature file is for \"application/vnd.other+json\", not for a node image "
                "(application/vnd.nodeos.image.v1+json)"),
        refused("signed for another version", envelope(our_type, statement("1.0", image), {{ed}}), Reason::OtherVersion,
                "image 2.0: signed for version 1.0"),
        refused("signed for another image", envelope(our_type, statement("2.0", "other"), {{ed}}),
                Reason::DigestDiffers, "image 2.0: signed digest differs"),
        refused("signed digest is the streamed one but not the NodeOS's checksum", good_ed, Reason::DigestDiffers,
                "image 2.0: signed digest differs", ImageFacts{"2.0", digest_of(image), digest_of("other")}),
        refused("signed statement is not JSON", envelope(our_type, "version 2.0", {{ed}}), Reason::BadStatement,
                "image 2.0: the signed payload is not an image statement: not JSON: syntax error"),
        refused("signed digest in upper case",
                envelope(our_type, fmt::format(R"({{"version":"2.0","sha256":"{:A>64}"}})", ""), {{ed}}),
                Reason::BadStatement,
                "image 2.0: the signed payload is not an image statement: \"sha256\" is not 64 lowercase hex digits"),
        refused("payload not base64", R"({"payloadType":"x","payload":"e30*","signatures":[{"sig":"AAAA"}]})",
                Reason::NotEnvelope, not_envelope + "\"payload\" is not valid base64"),
        refused("payload base64 with a line break", wrapped, Reason::NotEnvelope,
                not_envelope + "\"payload\" is not valid base64"),
        refused("signature base64 without its padding",
                fmt::format(R"({{"payloadType":"{}","payload":"{}","signatures":[{{"sig":"QQ"}}]}})", our_type,
                            evp_base64(good)),
                Reason::NotEnvelope, not_envelope + "signatures[0].sig is not valid base64"),
        refused("signature base64 with stray bits in its last digit",
                fmt::format(R"({{"payloadType":"{}","payload":"{}","signatures":[{{"sig":"QR=="}}]}})", our_type,
                            evp_base64(good)),
                Reason::NotEnvelope, not_envelope + "signatures[0].sig is not valid base64"),
        refused("JSON that is not an envelope", R"({"signed":"2.0"})", Reason::NotEnvelope,
                not_envelope + "\"payloadType\" is missing or not a string"),
        refused("no signatures", fmt::format(R"({{"payloadType":"{}","payload":"","signatures":[]}})", our_type),
                Reason::NotEnvelope, not_envelope + "\"signatures\" is missing, empty or not an array"),
        refused("not JSON at all", "<html>Not Found</html>", Reason::NotEnvelope,
                not_envelope + "not JSON: syntax error"),
        refused("larger than 64 KiB", large, Reason::NotEnvelope, not_envelope + "it is larger than 64 KiB"),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto verdict = verify_image_signature(row.envelope, keys, row.facts);
        if (!row.signer.empty()) {
            ASSERT_TRUE(verdict.has_value()) << verdict.error().message;
            // The id tells which key matched, so in the row with two signatures the stranger's
            // must have been passed over.
            EXPECT_EQ(verdict->key_id, row.signer);
            continue;
        }
        // Fatal, because error() may not be called on a verdict that holds a value.
        ASSERT_FALSE(verdict.has_value());
        EXPECT_EQ(verdict.error().reason, row.reason);
        EXPECT_EQ(verdict.error().message, row.message);
    }
}

}  // namespace
}  // namespace signature
