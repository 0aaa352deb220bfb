#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "download_test_support.hpp"
#include "download_testing/test_pki.hpp"

extern char** environ;

namespace download {
namespace {

using namespace download::testing;

// The program as the demo starts it: a folder, a certificate, a client CA.
class ArtefactServerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& pki = TestPki::shared();
        std::filesystem::create_directory(dir.path() / "root");
        write_file(dir.path() / "root" / "os.img", image);
        write_file(dir.path() / "secret", "outside the root");
        write_file(dir.path() / "cert.pem", pki.server.certificate);
        write_file(dir.path() / "key.pem", pki.server.key);
        write_file(dir.path() / "ca.pem", pki.ca.certificate);
        start();
    }

    void TearDown() override {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    void start() {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string root = (dir.path() / "root").string(), cert = (dir.path() / "cert.pem").string(),
                          key = (dir.path() / "key.pem").string(), ca = (dir.path() / "ca.pem").string();
        std::vector<const char*> argv = {
            NODEOS_ARTEFACT_SERVER, "--listen", "127.0.0.1:0", "--root",      root.c_str(), "--cert",
            cert.c_str(),           "--key",    key.c_str(),   "--client-ca", ca.c_str(),   nullptr};
        ASSERT_EQ(
            posix_spawn(&child, NODEOS_ARTEFACT_SERVER, &actions, nullptr, const_cast<char**>(argv.data()), environ),
            0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') base_url.push_back(c);
        ::close(out[0]);
    }

    DownloadRequest request_for(std::string path) {
        const auto& pki = TestPki::shared();
        DownloadRequest request;
        request.url = base_url + path;
        request.tls = {pki.ca.certificate, pki.client.certificate, pki.client.key};
        request.expected = sha256_of(image);
        request.destination = dir.path() / "downloaded.img";
        request.retry_delay = std::chrono::milliseconds(10);
        return request;
    }

    TempDir dir;
    std::string image = made_up_bytes(512 * 1024 + 1);
    pid_t child = -1;
    std::string base_url;
};

TEST_F(ArtefactServerProgram, serves_its_folder_to_clients_with_a_certificate_and_stops_on_sigterm) {
    ASSERT_TRUE(base_url.starts_with("https://127.0.0.1:")) << base_url;

    auto served = run_download(request_for("/os.img"));
    ASSERT_TRUE(served.has_value()) << served.error().message;
    EXPECT_EQ(read_file(dir.path() / "downloaded.img"), image);

    auto outside = run_download(request_for("/..%2Fsecret"));
    ASSERT_FALSE(outside.has_value());
    EXPECT_NE(outside.error().message.find("answered 404"), std::string::npos) << outside.error().message;

    auto without_certificate = request_for("/os.img");
    without_certificate.tls.client_cert_pem.clear();
    without_certificate.tls.client_key_pem.clear();
    auto refused = run_download(without_certificate);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, DownloadFailure::Kind::Tls);

    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    child = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace download
