// nodeos-demo-agent: the demo's stand-in for what a real cluster has around the node agents. It
// seeds the rollout (once the agents have registered), the Nodes with their pods and budget, and a
// Node's boot after an agent's reboot hook, and shows the rollout's progress until it is complete.
// Exit status: 0 done, 1 failed or timed out, 2 bad usage.
#include <csignal>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "cluster/client.hpp"
#include "command_line.hpp"
#include "output.hpp"
#include "rollout_seed.hpp"
#include "view_session.hpp"
#include "workload_seed.hpp"

namespace {

boost::asio::awaitable<int> run_command(cluster::ClusterClient client, demo::Command command) {
    if (auto* seed = std::get_if<demo::SeedCommand>(&command)) {
        co_return co_await demo::seed_rollout(std::move(client), std::move(seed->options));
    }
    if (auto* workloads = std::get_if<demo::WorkloadsCommand>(&command)) {
        co_return co_await demo::seed_workloads(std::move(client), std::move(workloads->setup));
    }
    if (auto* boot = std::get_if<demo::BootCommand>(&command)) {
        co_return co_await demo::boot_node(std::move(client), std::move(boot->node));
    }
    co_return co_await demo::show_progress(std::move(client), std::get<demo::ViewCommand>(command).options);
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
