// nodeos-agent: the node agent. Reads its command line, installs the process logger, opens the
// state folder (locked, so a second agent on it exits) and the cluster client, and runs the agent
// on one event loop until the process is ended. Exit status: 2 bad usage, 1 a start-up failure or a
// fault that escaped; it does not end by itself otherwise.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "agent_runner.hpp"
#include "child_reaper.hpp"
#include "client_limits.hpp"
#include "cluster/client.hpp"
#include "command_line.hpp"
#include "image_keys.hpp"
#include "event_loop.hpp"
#include "log_target.hpp"
#include "logging/logger.hpp"
#include "nodeos/version.hpp"

namespace {

constexpr std::string_view program = "nodeos-agent";

void write_text(int fd, std::string_view text) { logging::write_all(fd, text); }

// As the first process of a container the kernel does not apply the default action of SIGTERM and
// SIGINT, so there the agent ends itself the same way: at once. What it had recorded stays, and
// the next start resumes from it.
void end_at_once_on_termination_as_process_one() {
    if (::getpid() != 1) return;
    auto end_at_once = [](int signal_number) { std::_Exit(128 + signal_number); };
    std::signal(SIGTERM, end_at_once);
    std::signal(SIGINT, end_at_once);
}

std::optional<std::string> stop_after_from_environment() {
    const char* value = std::getenv("NODEOS_AGENT_TEST_KILL_AFTER");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

int run(agent::AgentConfig config) {
    if (auto installed = logging::install(logging::make_stdout_sink(), logging::colours_from_environment()); !installed) {
        write_text(2, fmt::format("{}: {}\n", program, installed.error().message));
        return 1;
    }
    auto store = agent::StateStore::open(config.state_dir);
    if (!store) {
        logging::error(agent::log_target, "cannot use the state folder: {}", store.error());
        return 1;
    }
    boost::asio::io_context runtime(1);
    auto client = cluster::ClusterClient::from_environment(runtime.get_executor(), program, agent::client_limits);
    if (!client) {
        logging::error(agent::log_target, "no cluster to talk to: {}", client.error().display());
        return 1;
    }
    logging::info(agent::log_target, "nodeos-agent {} starting for node {} in namespace {}", nodeos::version(),
                  config.node, config.namespace_name);
    auto image_keys = agent::load_image_keys(config);
    if (!image_keys) {
        logging::error(agent::log_target, "{}", image_keys.error());
        return 1;
    }
    agent::RunnerParts parts{std::move(config), *client, std::move(*store),
                             std::make_shared<agent::SystemWallClock>(), stop_after_from_environment(),
                             std::move(*image_keys)};
    agent::AgentRunner runner(runtime.get_executor(), std::move(parts));
    boost::asio::co_spawn(runtime, agent::reap_orphans_as_process_one(), agent::end_loop_on_fault{});
    boost::asio::co_spawn(runtime, runner.run(), agent::end_loop_on_fault{});
    int status = agent::run_until_fault(runtime);
    if (status == 0) {
        logging::error(agent::log_target, "the agent's event loop ran out of work");
        status = 1;
    }
    // Threads that wait for a hook hold the loop that is about to go: end here, before anything is
    // torn down under them. What was recorded stays, and the next start resumes from it.
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a core dump of the agent, or a process of the same user reading its memory,
    // would hold every NodeOS's client key and the service account's token. execve sets it back,
    // so hooks dump as usual.
    ::prctl(PR_SET_DUMPABLE, 0);
    std::signal(SIGPIPE, SIG_IGN);
    end_at_once_on_termination_as_process_one();
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    auto command = agent::parse_command_line(arguments, agent::environment_from_process());
    if (!command) {
        write_text(2, fmt::format("{}: {}\n{}\n", program, command.error(), agent::usage_text()));
        return 2;
    }
    if (std::holds_alternative<agent::ShowHelp>(*command)) {
        write_text(1, fmt::format("{}\n", agent::usage_text()));
        return 0;
    }
    if (std::holds_alternative<agent::ShowVersion>(*command)) {
        write_text(1, fmt::format("{} {} ({})\n", program, nodeos::version(), nodeos::platform()));
        return 0;
    }
    return run(std::move(std::get<agent::RunAgent>(*command).config));
}
