// nodeos-demo-agent: seeds the demo namespace, then stands in for the node agents of the demo
// and shows the rollout's progress. Exit status: 0 done, 1 failed or timed out, 2 bad usage.
#include <csignal>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "agent_session.hpp"
#include "cluster/client.hpp"
#include "command_line.hpp"
#include "output.hpp"

namespace {

boost::asio::awaitable<int> run_command(cluster::ClusterClient client, demo::Command command) {
    if (auto* seed = std::get_if<demo::SeedCommand>(&command)) {
        co_return co_await demo::seed_demo(std::move(client), std::move(seed->setup));
    }
    co_return co_await demo::run_agents(std::move(client), std::get<demo::RunCommand>(command).options);
}

}  // namespace

int main(int argc, char** argv) {
    // The demo script reads this program's output through a pipe that may close first.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    auto command = demo::parse_command_line(arguments);
    if (!command) {
        demo::write_line(2, fmt::format("nodeos-demo-agent: {}\n{}", command.error(), demo::usage_text));
        return 2;
    }

    boost::asio::io_context runtime;
    auto client = cluster::ClusterClient::from_environment(runtime.get_executor(), "nodeos-demo-agent");
    if (!client) {
        demo::write_line(2, "nodeos-demo-agent: " + client.error().display());
        return 1;
    }
    int status = 1;
    boost::asio::co_spawn(runtime, run_command(*client, std::move(*command)), [&](std::exception_ptr failure, int result) {
        if (!failure) {
            status = result;
            return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            demo::write_line(2, fmt::format("nodeos-demo-agent: {}", error.what()));
        }
        status = 1;
    });
    runtime.run();
    return status;
}
