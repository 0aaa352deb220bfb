// The demo program's command line: a subcommand, "seed" or "run", and its options.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "agent_session.hpp"
#include "demo_objects.hpp"

namespace demo {

struct SeedCommand {
    DemoSetup setup;
};

struct RunCommand {
    AgentOptions options;
};

using Command = std::variant<SeedCommand, RunCommand>;

inline constexpr std::string_view usage_text =
    "usage: nodeos-demo-agent seed [--namespace NS] [--nodes N] [--from VERSION] [--to VERSION] [--concurrent N]\n"
    "       nodeos-demo-agent run  [--namespace NS] [--work-seconds S] [--poll-ms MS] [--timeout S]\n"
    "                              [--progress-fd FD]\n"
    "Talks to the cluster named by KUBECONFIG (else ~/.kube/config).";

// Reads the arguments after the program name; the error names the offending argument.
std::expected<Command, std::string> parse_command_line(std::span<const std::string_view> arguments);

}  // namespace demo
