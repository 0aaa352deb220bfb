// The plugin's command line, read by kubectl's conventions: a command (status, plan, doctor,
// version), at most one NAME, and the flags --kubeconfig, --context, -n/--namespace,
// -A/--all-namespaces, -w/--watch, -o/--output and --client, the value flags each as
// "--flag value", "--flag=value" or, for the short ones, "-n value" and "-nvalue". What cannot
// be read is a usage error: exit 2 with the usage text.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kubectl_nodeos {

enum class CommandKind { Status, Plan, Doctor, Version };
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
    std::optional<std::string> kubeconfig;
    std::optional<std::string> context;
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
