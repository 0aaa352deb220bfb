// The server as a process: its kubeconfig, its exit on SIGTERM, its state folder and its help.
#include "test_support.hpp"
#include "testcluster/test_cluster.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testcluster {
namespace {

using namespace test;

// Gives an empty string when the file cannot be opened, so a missing file surfaces as a failed
// search in the caller.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ServerProcess, writes_a_kubeconfig_with_token_and_certificate_users_and_stops_with_status_0) {
    auto cluster = TestCluster::start();
    EXPECT_TRUE(cluster.server_url().starts_with("https://127.0.0.1:"));
    std::string kubeconfig = read_file(cluster.kubeconfig_path());
    const std::string server_line = fmt::format("server: {}\n", cluster.server_url());
    // Each piece is searched for separately, so the order of entries is free. For the token,
    // certificates and key only the presence of the field is checked, not its value.
    for (const std::string& expected : {std::string("current-context: testcluster\n"), server_line,
                                        std::string("certificate-authority-data: "), std::string("token: "),
                                        std::string("client-certificate-data: "), std::string("client-key-data: "),
                                        std::string("name: testcluster-cert\n")}) {
        EXPECT_NE(kubeconfig.find(expected), std::string::npos) << expected;
    }
    // The watch is kept in a variable because a temporary would be destroyed, and the watch with
    // it, before stop is called.
    auto open_watch = cluster.watch(collection_path("nodeoss", "") + "?watch=true");  // must not hold up the exit
    EXPECT_EQ(cluster.stop(), 0);
}

TEST(ServerProcess, saves_its_objects_to_the_state_folder_and_loads_them_again) {
    // The process ID keeps test processes running at the same time apart; the removal that follows
    // clears anything left under a reused ID.
    std::string state = std::filesystem::temp_directory_path() / fmt::format("testcluster-state-{}", ::getpid());
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(state);
    {
        // The surrounding block closes the stream, so the file is completely written before the
        // server starts and reads the folder.
        std::ofstream seed(state + "/seed.json");
        seed << R"({"kind":"NodeOS","apiVersion":"upgrade.nodeos.dev/v1","metadata":{"name":"seeded","namespace":"a"},"spec":{}})";
    }
    {
        auto cluster = TestCluster::start({.state_dir = state});
        EXPECT_TRUE(cluster.try_get("nodeoss", "a", "seeded"));
        cluster.create("nodeinstances", "a", node_json("n1"));
        // The server is stopped before the folder is inspected, so the check below reads what it
        // left behind on exit.
        EXPECT_EQ(cluster.stop(), 0);
    }
    EXPECT_NE(read_file(state + "/nodeinstances.json").find(R"("name":"n1")"), std::string::npos);
    // With the seed file gone, the second server can find the seeded object only in what the first
    // one saved.
    std::filesystem::remove(state + "/seed.json");
    {
        auto cluster = TestCluster::start({.state_dir = state});
        EXPECT_TRUE(cluster.try_get("nodeoss", "a", "seeded"));
        EXPECT_EQ(text_at(parse(cluster.get("nodeinstances", "a", "n1")), {"spec", "status"}), "idle");
    }
    std::filesystem::remove_all(state);
}

TEST(ServerProcess, a_restart_keeps_address_credentials_objects_versions_and_history) {
    std::string state = std::filesystem::temp_directory_path() / fmt::format("testcluster-restart-{}", ::getpid());
    std::filesystem::remove_all(state);
    auto cluster = TestCluster::start({.state_dir = state});
    cluster.create("nodeinstances", "a", node_json("n1"));
    // The answer to the patch is kept as text and compared whole after the restart, so any field
    // that changed on the way through the state folder would show.
    std::string stored = cluster.patch_merge("nodeinstances", "a", "n1", R"({"spec":{"status":"updating"}})");
    std::string version = cluster.current_resource_version();
    std::string url = cluster.server_url();

    cluster.restart(std::chrono::milliseconds(100));  // throws unless address and kubeconfig are the same
    EXPECT_EQ(cluster.server_url(), url);
    EXPECT_EQ(cluster.get("nodeinstances", "a", "n1"), stored);
    EXPECT_EQ(cluster.current_resource_version(), version);
    // A watch may resume from the version the server stopped at; the events before it are gone
    // with the old process, so an older version is expired.
    auto resumed = cluster.watch(collection_path("nodeinstances", "a") + "?watch=true&resourceVersion=" + version);
    // An expired version does not fail the request itself: the watch opens, and its first line is
    // an event whose object has code 410. text_at turns the number into text, hence the string
    // comparison.
    auto expired = cluster.watch(collection_path("nodeinstances", "a") + "?watch=true&resourceVersion=1");
    auto expired_event = expired.next_line();
    ASSERT_TRUE(expired_event);
    EXPECT_EQ(text_at(parse(*expired_event), {"object", "code"}), "410");
    // This change comes after both watches are open and reaches the resumed one live. Its version
    // is exactly one above the saved one, so the restart itself used up no version.
    cluster.patch_merge("nodeinstances", "a", "n1", R"({"spec":{"status":"idle"}})");
    auto change = resumed.next_line();
    ASSERT_TRUE(change);
    EXPECT_EQ(text_at(parse(*change), {"object", "metadata", "resourceVersion"}), std::to_string(std::stoi(version) + 1));

    std::vector<std::string> kept;
    // The cluster's history spans both processes: the creation and first patch from before the
    // restart, then the patch made after it.
    for (const HistoryEntry& entry : cluster.history()) kept.push_back(entry.type + " " + entry.resource_version);
    EXPECT_EQ(kept, (std::vector<std::string>{"ADDED 1", "MODIFIED 2", fmt::format("MODIFIED {}", std::stoi(version) + 1)}));
    EXPECT_EQ(cluster.stop(), 0);
    std::filesystem::remove_all(state);
}

TEST(ServerProcess, a_restart_needs_a_state_folder) {
    auto cluster = TestCluster::start();
    EXPECT_THROW(cluster.restart(), TestClusterError);
}

TEST(ServerProcess, help_explains_every_option_and_bad_options_fail) {
    // Starts a cluster just to learn where the binaries are; it is gone again at the end of this
    // statement, and the path is kept as a copy.
    const std::string binary_dir = TestCluster::start().binary_dir();
    auto run = [&](const std::string& arguments) {
        // Error output is merged into standard output, because popen captures only the latter and
        // the complaints are searched for in the result.
        std::string command = fmt::format("{}/nodeos-testcluster {} 2>&1", binary_dir, arguments);
        FILE* pipe = popen(command.c_str(), "r");
        std::string output;
        char buffer[4096];
        while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
        // All output is read before closing, so the child cannot block on a full pipe. pclose
        // returns a wait status, from which the exit code still has to be extracted.
        int status = pclose(pipe);
        return std::pair{WEXITSTATUS(status), output};
    };
    auto [help_status, help] = run("--help");
    EXPECT_EQ(help_status, 0);
    for (const char* option : {"--listen", "--kubeconfig", "--state", "--token", "--threads", "--history-limit",
                               "--bookmark-interval-ms", "--crd", "--emulate", "--namespaces"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // Each row also passes a kubeconfig path, so that the second option is what gets refused. The
    // complaint must name the offending value, or for a readable file that is no definition say
    // what it is not.
    const struct {
        std::string arguments;
        std::string complaint;
    } refused[] = {
        {"--kubeconfig /tmp/x --frobnicate", "--frobnicate"},
        {"--kubeconfig /tmp/x --emulate 1.34", "1.34"},
        {"--kubeconfig /tmp/x --crd /nonexistent.yaml", "/nonexistent.yaml"},
        {"--kubeconfig /tmp/x --crd /etc/hostname", "not a CustomResourceDefinition"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.arguments);
        auto [bad_status, bad] = run(row.arguments);
        EXPECT_NE(bad_status, 0);
        EXPECT_NE(bad.find(row.complaint), std::string::npos) << bad;
    }
}

}  // namespace
}  // namespace testcluster
