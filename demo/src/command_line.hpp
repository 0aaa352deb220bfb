// The demo program's command line: a subcommand ("seed", "workloads", "view" or "boot") and its
// options.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "rollout_seed.hpp"
#include "view_session.hpp"
#include "workload_objects.hpp"

namespace demo {

struct SeedCommand {
    SeedOptions options;
};

struct WorkloadsCommand {
    WorkloadSetup setup;
};

struct ViewCommand {
    ViewOptions options;
};

struct BootCommand {
    std::string node;
};

using Command = std::variant<SeedCommand, WorkloadsCommand, ViewCommand, BootCommand>;

inline constexpr std::string_view usage_text =
    "usage: nodeos-demo-agent seed [--namespace NS] [--nodes N] [--to VERSION] [--concurrent N] [--wait S]\n"
    "                              [--image-url URL] [--checksum SHA256] [--ca-file PEM]\n"
    "                              [--client-cert-file PEM] [--client-key-file PEM]\n"
    "       nodeos-demo-agent workloads [--namespace NS] [--nodes N]\n"
    "       nodeos-demo-agent view [--namespace NS] [--poll-ms MS] [--timeout S] [--progress-fd FD]\n"
    "       nodeos-demo-agent boot --node NAME\n"
    "Talks to the cluster named by KUBECONFIG (else ~/.kube/config).";

// Reads the arguments after the program name; the error names the offending argument.
std::expected<Command, std::string> parse_command_line(std::span<const std::string_view> arguments);

}  // namespace demo
