/*
 * Checks how a public key file becomes a TrustedKey, or why it is refused. The fixture gives each
 * test a temporary folder, into which key texts are written and then loaded by path as a node
 * would load them. One test compares the key's id with a value computed outside the library and
 * with the id of the matching private half; the other runs unacceptable files through
 * load_public_key and compares the whole message.
 */
#include "signature/trusted_key.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "signature/signing_key.hpp"
#include "test_keys.hpp"

namespace signature {
namespace {

using namespace signature::testing;

class KeyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so it needs a writable string, and the folder's
        // real name is known only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "nodeos-keys-XXXXXX").string();
        // A fatal failure here keeps the test body from running without a folder.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = folder_ / name;
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the path is returned. An existing file of that name is replaced.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path folder_;
};

// Made with `openssl genpkey -algorithm ed25519`; its id with
// `openssl pkey -pubout -outform DER | sha256sum`.
constexpr std::string_view fixed_public_key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEARiQOiu7ocP5gw72JJmnetqgJ5OgjrjTfeZWSrH2H+kw=\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view fixed_key_id = "3aafb1b77017b33786d8c38c959113a09b09dd99ce2cd318171cee41c978ffa6";

TEST_F(KeyFiles, a_key_is_named_by_the_sha256_of_its_subject_public_key_info) {
    auto key = load_public_key(write("fixed.pem", std::string(fixed_public_key)));
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->id(), fixed_key_id);
    EXPECT_EQ(key->algorithm(), KeyAlgorithm::Ed25519);

    // The private half names itself by the same id, so an envelope's keyid matches the node's.
    for (const char* kind : {"ED25519", "EC"}) {
        SCOPED_TRACE(kind);
        // A fresh pair each time, with both halves taken from the same key; the ids could not
        // agree otherwise.
        const KeyHandle pair = generate_key(kind);
        auto trusted = load_public_key(write("public.pem", pem_of(pair, false)));
        auto signing = SigningKey::load(write("private.pem", pem_of(pair, true)));
        ASSERT_TRUE(trusted.has_value()) << trusted.error();
        ASSERT_TRUE(signing.has_value()) << signing.error();
        EXPECT_EQ(trusted->id(), signing->id());
        // SHA-256 gives 32 bytes, written as two hex digits each.
        EXPECT_EQ(trusted->id().size(), 64u);
    }
}

TEST_F(KeyFiles, anything_but_one_ed25519_or_p256_public_key_stops_with_one_line_naming_the_file) {
    const KeyHandle ed = generate_key("ED25519");
    struct Row {
        const char* name;
        std::string text;  // written to the file; nothing: the file is absent
        bool absent;
        // The part after the path, which changes with the temporary folder and is put in front by
        // the loop.
        std::string message_end;
    };
    const Row rows[] = {
        {"missing file", "", true, ": cannot read it: No such file or directory"},
        {"RSA key", pem_of(generate_key("RSA"), false), false,
         ": a key of type RSA; only Ed25519 and ECDSA P-256 keys are accepted"},
        {"EC key on P-384", pem_of(generate_key("EC-384"), false), false,
         ": an EC key on curve secp384r1; only Ed25519 and ECDSA P-256 keys are accepted"},
        {"not PEM", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI admin@host\n", false,
         ": not a PEM public key (-----BEGIN PUBLIC KEY-----)"},
        {"private key", pem_of(ed, true), false,
         ": holds a private key; a node needs the public key only (openssl pkey -in KEY -pubout)"},
        {"two keys in one file", pem_of(ed, false) + pem_of(generate_key("EC"), false), false,
         ": holds more than one PEM block; give one key per file"},
        {"damaged key", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n", false,
         ": the PEM public key cannot be decoded"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows share the name key.pem, each overwriting the last, so the absent file needs a name
        // that is never written.
        const auto path = row.absent ? folder_ / "absent.pem" : write("key.pem", row.text);
        auto key = load_public_key(path);
        ASSERT_FALSE(key.has_value());
        // Compares the full text, so a detail added before or after the expected message fails
        // too.
        EXPECT_EQ(key.error(), "image key " + path.string() + row.message_end);
        EXPECT_EQ(key.error().find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace signature
