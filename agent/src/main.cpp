// nodeos-agent: the node agent. Reads its command line, installs the process logger, opens the
// state folder and the cluster client, and runs the agent on one event loop until the process is
// ended. Exit status: 2 bad usage, 1 a start-up failure; it does not end by itself otherwise.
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
#include "cluster/client.hpp"
#include "command_line.hpp"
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
    auto client = cluster::ClusterClient::from_environment(runtime.get_executor(), program);
    if (!client) {
        logging::error(agent::log_target, "no cluster to talk to: {}", client.error().display());
        return 1;
    }
    logging::info(agent::log_target, "nodeos-agent {} starting for node {} in namespace {}", nodeos::version(),
                  config.node, config.namespace_name);
    agent::RunnerParts parts{std::move(config), *client, std::move(*store),
                             std::make_shared<agent::SystemWallClock>(), stop_after_from_environment()};
    agent::AgentRunner runner(runtime.get_executor(), std::move(parts));
    int status = 0;
    boost::asio::co_spawn(runtime, runner.run(), [&status](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            logging::error(agent::log_target, "the agent stopped on an unexpected fault: {}", error.what());
        }
        status = 1;
    });
    runtime.run();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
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
