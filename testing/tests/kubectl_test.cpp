// kubectl 1.32 against the test server: discovery, apply with its default validation, get (also
// across namespaces and as a watch), patch, delete, explain, and both kubeconfig users.
#include "test_support.hpp"
#include "testcluster/test_cluster.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testcluster {
namespace {

using namespace test;
constexpr const char* kubectl_path = "/usr/bin/kubectl";

// A kubectl process with its standard output and error on a pipe.
class Kubectl {
public:
    Kubectl(const TestCluster& cluster, std::vector<std::string> arguments) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) throw TestClusterError("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipe_ends[1], STDOUT_FILENO);
            dup2(pipe_ends[1], STDERR_FILENO);
            close(pipe_ends[0]);
            close(pipe_ends[1]);
            setenv("KUBECONFIG", cluster.kubeconfig_path().c_str(), 1);
            setenv("HOME", cluster.work_dir().c_str(), 1);  // a fresh discovery cache per server
            std::vector<char*> argv{const_cast<char*>(kubectl_path)};
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            execv(kubectl_path, argv.data());
            _exit(127);
        }
        close(pipe_ends[1]);
        output_fd_ = pipe_ends[0];
    }
    ~Kubectl() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_fd_ >= 0) close(output_fd_);
    }

    // Reads until a line holds `text` or the time is up; returns everything read.
    std::string read_until(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd descriptor{output_fd_, POLLIN, 0};
            if (poll(&descriptor, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t got = read(output_fd_, buffer, sizeof buffer);
            if (got <= 0) break;
            output_.append(buffer, static_cast<std::size_t>(got));
        }
        return output_;
    }

    // Waits for the end; returns the exit status and the whole output.
    std::pair<int, std::string> finish() {
        read_until("\x01never\x01", std::chrono::seconds(60));
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output_};
    }

private:
    int pid_ = -1;
    int output_fd_ = -1;
    std::string output_;
};

std::pair<int, std::string> kubectl(const TestCluster& cluster, std::vector<std::string> arguments) {
    return Kubectl(cluster, std::move(arguments)).finish();
}

class KubectlTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kubectl_path, X_OK) != 0) GTEST_SKIP() << "kubectl is not installed at " << kubectl_path;
    }
};

std::string write_manifest(const TestCluster& cluster, const std::string& name, const std::string& text) {
    std::string path = cluster.work_dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

constexpr const char* manifest = R"(apiVersion: upgrade.nodeos.dev/v1
kind: NodeOS
metadata:
  name: web
  namespace: prod
spec:
  opstype: update
  osversion: "8.2"
  concurrent: 2
  downloadurl: https://example.invalid/os
  checksum: abc
  cacert: ""
  clientcert: ""
  clientkey: secret
---
apiVersion: upgrade.nodeos.dev/v1
kind: NodeInstance
metadata:
  name: node-1
  namespace: dev
spec:
  hostname: node-1
  status: idle
  upversion: "8.1"
  version: "8.1"
  upcount: 0
)";

TEST_F(KubectlTest, apply_get_patch_and_delete_work_across_namespaces) {
    auto cluster = TestCluster::start();
    std::string file = write_manifest(cluster, "objects.yaml", manifest);
    auto [apply_status, applied] = kubectl(cluster, {"apply", "-f", file});
    ASSERT_EQ(apply_status, 0) << applied;
    EXPECT_NE(applied.find("nodeos.upgrade.nodeos.dev/web created"), std::string::npos) << applied;
    EXPECT_NE(applied.find("nodeinstance.upgrade.nodeos.dev/node-1 created"), std::string::npos) << applied;

    auto [get_status, listed] = kubectl(cluster, {"get", "nodeoss,nodeinstances", "-A", "-o", "json"});
    ASSERT_EQ(get_status, 0) << listed;
    auto items = parse(listed).at("items").as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(text_at(items[0], {"metadata", "namespace"}), "prod");
    EXPECT_EQ(text_at(items[1], {"metadata", "namespace"}), "dev");

    auto [patch_status, patched] = kubectl(cluster, {"patch", "ni", "node-1", "-n", "dev", "--type", "merge", "-p",
                                                     R"({"spec":{"status":"updating","upcount":0}})"});
    ASSERT_EQ(patch_status, 0) << patched;
    EXPECT_EQ(text_at(parse(cluster.get("nodeinstances", "dev", "node-1")), {"spec", "status"}), "updating");

    auto [reapply_status, reapplied] = kubectl(cluster, {"apply", "-f", file});
    ASSERT_EQ(reapply_status, 0) << reapplied;
    EXPECT_NE(reapplied.find("nodeos.upgrade.nodeos.dev/web unchanged"), std::string::npos) << reapplied;
    EXPECT_NE(reapplied.find("nodeinstance.upgrade.nodeos.dev/node-1 configured"), std::string::npos) << reapplied;

    auto [delete_status, deleted] = kubectl(cluster, {"delete", "nos", "web", "-n", "prod"});
    ASSERT_EQ(delete_status, 0) << deleted;
    EXPECT_FALSE(cluster.try_get("nodeoss", "prod", "web"));
    auto [missing_status, missing] = kubectl(cluster, {"get", "nos", "web", "-n", "prod"});
    EXPECT_NE(missing_status, 0);
    EXPECT_NE(missing.find(R"(nodeoss.upgrade.nodeos.dev "web" not found)"), std::string::npos) << missing;
}

TEST_F(KubectlTest, get_watch_prints_changes_as_they_happen) {
    auto cluster = TestCluster::start();
    cluster.create("nodeinstances", "a", node_json("first"));
    Kubectl watch(cluster, {"get", "ni", "-A", "-w", "--output-watch-events"});
    EXPECT_NE(watch.read_until("first").find("ADDED"), std::string::npos);
    cluster.create("nodeinstances", "b", node_json("second"));
    EXPECT_NE(watch.read_until("second").find("second"), std::string::npos);
    cluster.remove("nodeinstances", "a", "first");
    std::string seen = watch.read_until("DELETED");
    EXPECT_NE(seen.find("DELETED"), std::string::npos) << seen;
}

TEST_F(KubectlTest, the_certificate_user_is_let_in_and_a_wrong_token_is_not) {
    auto cluster = TestCluster::start();
    cluster.create("nodeoss", "a", nodeos_json("x"));
    auto [cert_status, by_cert] = kubectl(cluster, {"--context", "testcluster-cert", "get", "nos", "-A", "-o", "name"});
    EXPECT_EQ(cert_status, 0) << by_cert;
    EXPECT_NE(by_cert.find("nodeos.upgrade.nodeos.dev/x"), std::string::npos) << by_cert;
    auto [token_status, by_token] = kubectl(cluster, {"--token", "wrong", "get", "nos", "-A"});
    EXPECT_NE(token_status, 0);
    EXPECT_NE(by_token.find("Unauthorized"), std::string::npos) << by_token;
}

TEST_F(KubectlTest, explain_describes_the_fields) {
    auto cluster = TestCluster::start();
    auto [status, explained] = kubectl(cluster, {"explain", "nodeinstance.spec"});
    ASSERT_EQ(status, 0) << explained;
    for (const char* field : {"hostname", "status", "upversion", "version", "upcount"})
        EXPECT_NE(explained.find(field), std::string::npos) << field;
}

}  // namespace
}  // namespace testcluster
