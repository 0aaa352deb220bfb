// `kubectl nodeos sign` run as the built program, its envelope checked by the agent's verifier;
// and the guide's recipe for signing with the openssl command alone, checked the same way. Keys
// are made with `openssl genpkey`, as the guide tells administrators to.
#include <sys/stat.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "signature/image_verification.hpp"

namespace {

using namespace signature;

class SignTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ship_test::program_in_path("openssl")) GTEST_SKIP() << "the openssl command is not installed";
        std::string pattern = (std::filesystem::temp_directory_path() / "nodeos-sign-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        std::ofstream(image(), std::ios::binary) << std::string(3 * 1024 * 1024 + 7, 'n');
    }
    void TearDown() override {
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    std::string image() const { return path("nodeos-2.0.img"); }

    // A private key file and the public key a node would hold; "ed25519" or "p256".
    TrustedKey make_key_pair(const std::string& name, const std::string& kind) {
        const std::vector<std::string> algorithm =
            kind == "ed25519" ? std::vector<std::string>{"-algorithm", "ed25519"}
                              : std::vector<std::string>{"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"};
        std::vector<std::string> make{"openssl", "genpkey"};
        make.insert(make.end(), algorithm.begin(), algorithm.end());
        make.insert(make.end(), {"-out", path(name)});
        EXPECT_EQ(ship_test::run_command(make).exit_status, 0);
        EXPECT_EQ(ship_test::run_command({"openssl", "pkey", "-in", path(name), "-pubout", "-out", path(name + ".pub")})
                      .exit_status,
                  0);
        auto key = load_public_key(path(name + ".pub"));
        if (!key) std::abort();
        return *key;
    }

    ImageFacts facts_for(std::string version) const {
        std::ifstream file(image(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        ImageFacts facts{std::move(version), {}, {}};
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), facts.streamed.data(), &length, EVP_sha256(), nullptr);
        facts.checksum = facts.streamed;
        return facts;
    }

    std::string signature_file() const {
        std::ifstream file(image() + ".sig", std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path folder_;
};

ship_test::CommandResult run_plugin(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), std::string(NODEOS_BIN_DIR) + "/kubectl-nodeos");
    return ship_test::run_command(std::move(arguments));
}

TEST_F(SignTest, the_plugin_signs_with_either_key_kind_what_the_agents_verifier_accepts) {
    for (const std::string kind : {"ed25519", "p256"}) {
        SCOPED_TRACE(kind);
        const TrustedKey key = make_key_pair(kind + ".pem", kind);
        const auto signed_now = run_plugin({"sign", "--key", path(kind + ".pem"), "--version", "2.0", image()});
        ASSERT_EQ(signed_now.exit_status, 0) << signed_now.output;
        EXPECT_NE(signed_now.output.find(key.id()), std::string::npos) << signed_now.output;

        const TrustedKey keys[] = {key};
        auto verdict = verify_image_signature(signature_file(), keys, facts_for("2.0"));
        ASSERT_TRUE(verdict.has_value()) << verdict.error().message;
        EXPECT_EQ(verdict->key_id, key.id());
        EXPECT_EQ(verify_image_signature(signature_file(), keys, facts_for("2.1")).error().message,
                  "image 2.1: signed for version 2.0");
        struct stat facts {};
        ASSERT_EQ(::stat((image() + ".sig").c_str(), &facts), 0);
        EXPECT_EQ(facts.st_mode & 0777, 0644u);
    }
}

TEST_F(SignTest, a_key_that_cannot_sign_or_a_missing_image_is_an_error_and_writes_nothing) {
    make_key_pair("signing.pem", "ed25519");
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        int exit_status;
        std::string message;
    };
    const Row rows[] = {
        {"the public key given as --key", {"sign", "--key", path("signing.pem.pub"), "--version", "2.0", image()}, 1,
         "error: key " + path("signing.pem.pub") + ": not a PEM private key (-----BEGIN PRIVATE KEY-----)"},
        {"no such image", {"sign", "--key", path("signing.pem"), "--version", "2.0", path("absent.img")}, 1,
         "error: cannot read " + path("absent.img") + ": No such file or directory"},
        {"no version", {"sign", "--key", path("signing.pem"), image()}, 2, "error: sign needs --version VERSION"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run_plugin(row.arguments);
        EXPECT_EQ(result.exit_status, row.exit_status);
        EXPECT_NE(result.output.find(row.message), std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(image() + ".sig"));
    }
}

// The same commands as "Signed images" in docs/operations.md.
TEST_F(SignTest, the_guides_openssl_recipe_makes_an_envelope_the_verifier_accepts) {
    const std::string recipe = R"sh(set -eu
IMAGE=$1 VERSION=2.0 KEY=$2
shift 2
TYPE=application/vnd.nodeos.image.v1+json
SHA=$(sha256sum "$IMAGE" | cut -d' ' -f1)
printf '{"version":"%s","sha256":"%s"}' "$VERSION" "$SHA" > payload.json
printf 'DSSEv1 %d %s %d ' ${#TYPE} "$TYPE" "$(wc -c < payload.json)" > pae.bin
cat payload.json >> pae.bin
openssl pkeyutl -sign -rawin "$@" -inkey "$KEY" -in pae.bin -out sig.bin
printf '{"payloadType":"%s","payload":"%s","signatures":[{"sig":"%s"}]}\n' \
    "$TYPE" "$(base64 -w0 payload.json)" "$(base64 -w0 sig.bin)" > "$IMAGE.sig"
)sh";
    struct Row {
        const char* kind;
        std::vector<std::string> extra;
    };
    for (const Row& row : {Row{"ed25519", {}}, Row{"p256", {"-digest", "sha256"}}}) {
        SCOPED_TRACE(row.kind);
        const TrustedKey key = make_key_pair(std::string(row.kind) + ".pem", row.kind);
        std::ofstream(path("recipe.sh")) << recipe;
        std::vector<std::string> command{"/bin/sh", "-c", "cd \"$0\" && exec sh ./recipe.sh \"$@\"", folder_.string(),
                                         image(), path(std::string(row.kind) + ".pem")};
        command.insert(command.end(), row.extra.begin(), row.extra.end());
        const auto made = ship_test::run_command(command);
        ASSERT_EQ(made.exit_status, 0) << made.output;
        const TrustedKey keys[] = {key};
        auto verdict = verify_image_signature(signature_file(), keys, facts_for("2.0"));
        ASSERT_TRUE(verdict.has_value()) << verdict.error().message;
        EXPECT_EQ(verdict->key_id, key.id());
    }
}

}  // namespace
