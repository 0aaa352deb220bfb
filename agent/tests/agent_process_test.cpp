// nodeos-agent as a process on a node: a second agent on the same state folder refuses to start,
// and the agent's memory cannot be read by its own user (no core dump, no /proc access), while
// root still reads its /proc as the footprint measurements do.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/simulated_node.hpp"
#include "testcluster/logged_process.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error. So a log can be polled before
// it exists, and a failed /proc read shows up later as text that an expectation does not find.
std::string read_file(const fs::path& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The exit status once it has ended within `limit`; none when it still runs then.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> status;
    // WNOHANG keeps each poll from blocking: waitpid returns 0 while the child runs, so the lambda
    // asks to be called again. The successful call also reaps the child, so its PID must not be
    // waited for again afterwards.
    wait_until(limit, [&] {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
        // An end by signal is mapped as a shell does it: SIGKILL (9) gives 137, which cannot be
        // mistaken for the plain exit status 1 the test expects.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    });
    return status;
}

class AgentProcess : public ::testing::Test {
protected:
    std::vector<std::string> agent_arguments(const std::string& node, const fs::path& state_dir,
                                             const fs::path& version_file) const {
        return {testcluster::TestCluster::binary_path("nodeos-agent"), "--node", node, "--namespace", "process",
                "--state-dir", state_dir.string(), "--installer", "/bin/true", "--version-file",
                version_file.string(), "--no-drain"};
    }

    testcluster::TestCluster cluster = testcluster::TestCluster::start();
};

TEST_F(AgentProcess, a_second_agent_on_the_same_state_folder_exits_with_one_line) {
    SimulatedNode node(cluster, {.namespace_name = "process", .name = "node-a"});
    node.start();
    // The first agent must be up before the second starts; otherwise the two would race for the
    // folder and either could be the one that stays.
    ASSERT_TRUE(wait_until(20s, [&] { return node.log().find("starting for node node-a") != std::string::npos; }))
        << node.log();

    // A log of its own, so that the line count below sees only what the second agent wrote.
    const fs::path second_log = node.dir() / "second.log";
    const pid_t second = testcluster::start_logged_process(
        {agent_arguments("node-a", node.state_dir(), node.dir() / "os-release"),
         {{"KUBECONFIG", cluster.kubeconfig_path()}, {"NO_COLOR", "1"}},
         second_log.string(),
         true});
    const auto status = wait_exit(second, 20s);

    // Fatal on purpose: the next line dereferences the optional, which is empty when the wait
    // timed out.
    ASSERT_TRUE(status) << "the second agent still runs";
    EXPECT_EQ(*status, 1);
    const std::string said = read_file(second_log);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("ERROR"), std::string::npos) << said;
    EXPECT_NE(said.find("another nodeos-agent holds " + node.state_dir().string()), std::string::npos) << said;
    EXPECT_TRUE(node.running()) << "the first agent goes on";
}

TEST_F(AgentProcess, its_own_unprivileged_user_cannot_read_the_agents_memory_but_root_can) {
    constexpr uid_t nobody = 65534;
    // Everything the agent needs, readable by that user: the kubeconfig holds its CA and token inline.
    // Not below the cluster's folder, which only root may enter.
    const fs::path dir = fs::temp_directory_path() / ("agent-unprivileged-" + std::to_string(::getpid()));
    // The PID in the name keeps parallel runs apart; a folder left by an earlier run with the same
    // PID is cleared first.
    fs::remove_all(dir);
    fs::create_directories(dir / "state");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(cluster.kubeconfig_path(), dir / "kubeconfig");
    std::ofstream(dir / "os-release") << "VERSION_ID=\"1.0\"\n";
    for (const char* file : {"kubeconfig", "os-release"}) {
        fs::permissions(dir / file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    // Only the state folder is handed over, as the agent writes there. Giving a file to another
    // user needs root, so without it the test stops here.
    ASSERT_EQ(::chown((dir / "state").c_str(), nobody, nobody), 0);
    const fs::path log = dir / "agent.log";
    // setpriv switches the IDs and then executes the agent in the same process, so the PID
    // returned below is the agent's own and its /proc folder is the one to inspect.
    std::vector<std::string> arguments{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (std::string& argument : agent_arguments("node-u", dir / "state", dir / "os-release")) {
        arguments.push_back(std::move(argument));
    }
    const pid_t agent = testcluster::start_logged_process(
        {arguments, {{"KUBECONFIG", (dir / "kubeconfig").string()}, {"NO_COLOR", "1"}}, log.string(), true});
    // Kept in a variable instead of asserted at once: a fatal assertion here would return before
    // the agent is killed and the folder removed. For the same reason all facts are gathered
    // first, while the process lives, and judged after the cleanup.
    const bool started = wait_until(20s, [&] { return read_file(log).find("starting for node node-u") != std::string::npos; });
    const fs::path proc = fs::path("/proc") / std::to_string(agent);
    const std::string status = read_file(proc / "status");
    struct stat environ_facts {};
    const int stat_result = ::stat((proc / "environ").c_str(), &environ_facts);
    const std::string smaps = read_file(proc / "smaps_rollup");
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    const std::string said = read_file(log);
    fs::remove_all(dir);

    ASSERT_TRUE(started) << said;
    // Without this the owner check would prove nothing, since an agent still running as root has
    // root-owned /proc files anyway.
    EXPECT_NE(status.find("Uid:\t65534"), std::string::npos) << "the agent runs as that user";
    // Has to hold before the owner is looked at: a failed stat would leave the zeroed struct,
    // whose st_uid of 0 would pass as root.
    ASSERT_EQ(stat_result, 0);
    // The kernel gives these files to the process's effective user while it is dumpable and to
    // root once it is not, so a dumpable agent would show 65534 here.
    EXPECT_EQ(environ_facts.st_uid, 0u) << "its /proc files belong to root, not to its user";
    EXPECT_NE(smaps.find("Rss:"), std::string::npos) << "root still reads its memory figures";
}

}  // namespace
}  // namespace agent_test
