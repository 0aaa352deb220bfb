// The plugin's command line, read by kubectl's conventions: a command (status, nodes, wait,
// plan, doctor, version, and sign, which reads its own flags), at most one NAME, and the flags --kubeconfig, --context,
// -n/--namespace, -A/--all-namespaces, -w/--watch, -o/--output, --timeout, --stuck-after and
// --client, the value flags each as "--flag value", "--flag=value" or, for the short ones,
// "-n value" and "-nvalue"; durations as kubectl writes them ("30s", "1h30m"). What cannot be
// read, or does not fit the command, is a usage error: exit 2 with the usage text.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sign_command.hpp"

namespace kubectl_nodeos {

enum class CommandKind { Status, Nodes, Wait, Plan, Doctor, Version, Sign };

inline constexpr std::chrono::milliseconds default_wait_timeout = std::chrono::minutes(30);
inline constexpr std::chrono::milliseconds default_stuck_after = std::chrono::hours(1);

enum class OutputFormat { Table, Wide, Json };

struct Invocation {
    CommandKind command = CommandKind::Status;
    bool help = false;                       // --help/-h: print the command's usage, exit 0
    bool general_help = false;               // --help without a command
    std::optional<std::string> name;         // one NodeOS
    std::optional<std::string> namespace_name;
    bool all_namespaces = false;
    bool watch = false;
    bool client_only = false;                // version --client: the plugin's version alone
    OutputFormat output = OutputFormat::Table;
    std::chrono::milliseconds timeout = default_wait_timeout;    // wait; 0: check once
    std::chrono::milliseconds stuck_after = default_stuck_after;  // doctor
    std::optional<std::string> kubeconfig;
    std::optional<std::string> context;
    SignRequest sign;  // sign reads its own arguments: what to sign, for which version, with which key
};

struct UsageError {
    std::string message;
    std::optional<CommandKind> command;  // whose usage text to show; none: the general one
};

// Reads the arguments after the program name.
std::expected<Invocation, UsageError> parse_command_line(std::span<const std::string_view> arguments);

// The usage text of one command, or the general one.
std::string usage_text(std::optional<CommandKind> command);

}  // namespace kubectl_nodeos
