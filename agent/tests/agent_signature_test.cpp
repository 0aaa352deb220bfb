// nodeos-agent with a trusted key: an image needs a signature by it that binds the mark's version
// and the image's digest. A signature by another key fails the node at once and the installer
// never runs; a correctly signed image is installed; a signature published after its image is
// waited for like a download.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "download_testing/artefact_server.hpp"
#include "download_testing/test_pki.hpp"
#include "signature/signing_key.hpp"
#include "support/simulated_node.hpp"
#include "testcluster/operator_process.hpp"
#include "../signature/tests/test_keys.hpp"

namespace agent_test {
namespace {

using namespace std::chrono_literals;

// Throws instead of using an ASSERT_ macro, which only works in a function returning void;
// GoogleTest reports the exception as a failure of the running test.
signature::SigningKey signing_key(const signature::testing::KeyHandle& key) {
    auto loaded = signature::SigningKey::from_pem(signature::testing::pem_of(key, true), "test key");
    if (!loaded) throw std::runtime_error(loaded.error());
    return std::move(*loaded);
}

// The version is a parameter of its own, so a test can sign the right image for a version other
// than the one its mark asks for.
std::string envelope_of(const signature::SigningKey& key, const std::string& version, const std::string& image) {
    signature::ImagePayload payload{version, {}};
    const std::string hex = sha256_hex(image);
    for (std::size_t index = 0; index < payload.sha256.size(); ++index) {
        // Two hex digits make one byte: index 3 reads characters 6 and 7, and "ff" becomes 255.
        payload.sha256[index] = static_cast<unsigned char>(std::stoi(hex.substr(index * 2, 2), nullptr, 16));
    }
    auto envelope = signature::sign_image_payload(key, payload);
    if (!envelope) throw std::runtime_error(envelope.error());
    return *envelope;
}

TEST(AgentSignature, a_node_installs_only_what_a_trusted_key_signed_for_its_version) {
    testcluster::TestCluster cluster = testcluster::TestCluster::start();
    const auto& pki = download::testing::TestPki::shared();
    auto server = download::testing::ArtefactServer::start(server_options(pki.server));
    ASSERT_TRUE(server) << server.error();
    // Every row serves these same bytes, so the digest in the marks always fits and only the
    // signature can decide how a row ends.
    const std::string image = image_bytes(1 << 20, 21);
    const auto trusted = signature::testing::generate_key("ED25519");
    const auto stranger = signature::testing::generate_key("EC");
    const signature::SigningKey ours = signing_key(trusted);
    (*server)->serve_bytes("/os.img", image);
    (*server)->serve_bytes("/os.img.sig", envelope_of(ours, "2.0", image));
    (*server)->serve_bytes("/stranger.img", image);
    (*server)->serve_bytes("/stranger.img.sig", envelope_of(signing_key(stranger), "2.0", image));
    (*server)->serve_bytes("/old.img", image);
    (*server)->serve_bytes("/old.img.sig", envelope_of(ours, "1.5", image));
    (*server)->serve_bytes("/late.img", image);

    struct Row {
        std::string name;
        std::string path;
        std::string status;         // where the node ends
        // Compared as a prefix, so a phase may go on after this text.
        std::string phase_start;
        std::size_t installs;
    };
    // A row and its node share an index, and "late" has to stay last because the test picks its
    // node with nodes.back().
    const std::vector<Row> rows{
        {"signed", "/os.img", "idle", "Idle: 2.0", 1},
        {"stranger", "/stranger.img", "updating", "Failed: image 2.0: no signature by a trusted key", 0},
        {"other-version", "/old.img", "updating", "Failed: image 2.0: signed for version 1.5", 0},
        {"late", "/late.img", "idle", "Idle: 2.0", 1},
    };
    const std::string key_file = cluster.work_dir() + "/trusted.pem";
    // The agents get the PEM made with false, while signing_key asks for the one made with true.
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a node starts.
    std::ofstream(key_file) << signature::testing::pem_of(trusted, false);
    // Held by pointer so that the addresses collected in kubelet stay valid when this vector
    // grows.
    std::vector<std::unique_ptr<SimulatedNode>> nodes;
    std::vector<SimulatedNode*> kubelet;
    for (const Row& row : rows) {
        NodeOptions options{row.name, row.name};
        options.extra_arguments = {"--image-key", key_file, "--download-attempts", "2"};
        nodes.push_back(std::make_unique<SimulatedNode>(cluster, options));
        kubelet.push_back(nodes.back().get());
        nodes.back()->start();
        // Each node gets a mark of its own that asks for version 2.0, which is why the envelope
        // signed for 1.5 must be refused.
        cluster.create("nodeoss", row.name,
                       nodeos_json("os", "update", "2.0", 1, {(*server)->url(row.path), sha256_hex(image), pki.ca.certificate}));
    }
    testcluster::OperatorProcess operator_process(testcluster::TestCluster::binary_path("nodeos-operator"),
                                                  operator_environment(cluster), cluster.work_dir());
    // The late signature is published once the agent has looked for it and not found it.
    SimulatedNode& late = *nodes.back();
    // Without this wait the signature could already be there at the agent's first look, and the
    // row would pass without any waiting being tested.
    ASSERT_TRUE(wait_until(30s, [&] { return late.log().find("cannot fetch the signature of 2.0") != std::string::npos; }))
        << late.log();
    (*server)->serve_bytes("/late.img.sig", envelope_of(ours, "2.0", image));

    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        SimulatedNode& node = *nodes[index];
        SCOPED_TRACE(row.name);
        // Declared outside the lambda so that the last state seen is still there for the failure
        // text and the upcount check.
        NodeState state;
        const bool reached = wait_until(40s, [&] {
            state = node_state(cluster, row.name, row.name);
            return state.status == row.status && state.phase.starts_with(row.phase_start);
        }, kubelet);
        EXPECT_TRUE(reached) << state.status << " \"" << state.phase << "\"\n" << node.log();
        EXPECT_EQ(node.installs().size(), row.installs);
        if (row.status == "updating") {
            EXPECT_EQ(state.upcount, 1) << "failed at once, without retries";
            EXPECT_FALSE(std::filesystem::exists(node.state_dir() / "image")) << "the refused image is not kept";
        } else {
            // Being idle on 2.0 does not show that the signature was checked; the log line with
            // the key's ID does.
            EXPECT_NE(node.log().find("signature by key " + ours.id() + " verified"), std::string::npos) << node.log();
        }
    }
}

}  // namespace
}  // namespace agent_test
