#include "command_line.hpp"

#include <fmt/format.h>

#include "operator_version.hpp"
#include "time_text.hpp"

namespace kubectl_nodeos {
namespace {

constexpr std::string_view general_usage =
    "kubectl nodeos: see a rollout of NodeOS operations, wait for it to end, preview the operator's\n"
    "next step, and find the objects the operator cannot read. It only reads; it never writes to\n"
    "the cluster.\n"
    "\n"
    "Usage:\n"
    "  kubectl nodeos status [NAME] [-n NAMESPACE | -A] [-w] [-o wide|json]\n"
    "  kubectl nodeos nodes  NAME [-n NAMESPACE] [-w]\n"
    "  kubectl nodeos wait   NAME [-n NAMESPACE] [--timeout DURATION] [-o json]\n"
    "  kubectl nodeos plan   [NAME] [-n NAMESPACE | -A]\n"
    "  kubectl nodeos doctor [-n NAMESPACE | -A] [--stuck-after DURATION]\n"
    "  kubectl nodeos version [--client] [-n NAMESPACE] [-o json]\n"
    "  kubectl nodeos sign   --key PRIVATE.pem --version VERSION IMAGE   (local: writes IMAGE.sig)\n"
    "\n"
    "Run 'kubectl nodeos COMMAND --help' for the flags of a command.\n";

constexpr std::string_view namespace_flags =
    "  -n, --namespace NAMESPACE   the namespace (default: the current context's, else \"default\")\n"
    "  -A, --all-namespaces        every namespace\n";

constexpr std::string_view one_namespace_flag =
    "  -n, --namespace NAMESPACE   the namespace (default: the current context's, else \"default\")\n";

constexpr std::string_view connection_flags =
    "      --kubeconfig FILE       the kubeconfig file (default: KUBECONFIG, else ~/.kube/config)\n"
    "      --context NAME          the kubeconfig context to use\n"
    "  -h, --help                  this text\n";

constexpr std::string_view failed_nodes_text =
    "A node has failed when its agent gave up while the node still holds its mark (a phase\n"
    "\"Failed: ...\"), or when it is idle with upversion at the target but another version: the\n"
    "operator passes over such a node, so it never moves again by itself.\n";

constexpr std::string_view status_usage =
    "Show each NodeOS with its nodes counted by state and a progress bar. DONE counts only the\n"
    "nodes that are idle with version at the target; FAILED counts the failed nodes, whatever\n"
    "their state ('kubectl nodeos nodes NAME' names them).\n"
    "\n"
    "Usage:\n"
    "  kubectl nodeos status [NAME] [-n NAMESPACE | -A] [-w] [-o wide|json]\n"
    "\n"
    "Flags:\n"
    "  -w, --watch                 keep the figures current from a watch until interrupted\n"
    "  -o, --output wide|json      wide: also the next run's step; json: the figures for scripts\n";

constexpr std::string_view nodes_usage =
    "Show one row per NodeInstance in the namespace of a NodeOS: its state word, version ->\n"
    "upversion, upcount, how long ago its state word last changed, and the phase its agent\n"
    "reports. Failed nodes come first, then the nodes in work, then the rest.\n"
    "\n"
    "Usage:\n"
    "  kubectl nodeos nodes NAME [-n NAMESPACE] [-w]\n"
    "\n"
    "Flags:\n"
    "  -w, --watch                 print a node's row again whenever it changes, until interrupted\n";

constexpr std::string_view wait_usage =
    "Wait for the rollout of a NodeOS to end, following watches of the NodeOS and of the nodes of\n"
    "its namespace. The rollout is complete when every node of the namespace is idle with version\n"
    "at the NodeOS's osversion. It has failed when a node has failed. It is blocked when the\n"
    "operator would exit (idle nodes with updating and rolling-back ones) or when the NodeOS or a\n"
    "node cannot be read. Progress: one line per change, or a live bar on a terminal.\n"
    "\n"
    "Usage:\n"
    "  kubectl nodeos wait NAME [-n NAMESPACE] [--timeout DURATION] [-o json]\n"
    "\n"
    "Exit status: 0 complete, 4 a node failed, 3 blocked, 5 timed out, 1 an error (NAME not\n"
    "found among them), 2 bad usage.\n"
    "\n"
    "Flags:\n"
    "      --timeout DURATION      how long to wait, as \"30s\", \"30m\", \"1h30m\"; 0 checks once\n"
    "                              (default 30m)\n"
    "  -o, --output json           the final figures as JSON, without progress lines\n";

constexpr std::string_view plan_usage =
    "Show what the operator's next run of each NodeOS would do if it ran now: the nodes it would\n"
    "mark, in order, and where its limit stops it, or why it marks none; the failed nodes among\n"
    "those it passes over; and the warnings that stand (the operator would exit, concurrent below\n"
    "1, several NodeOS in one namespace, an object the operator cannot read).\n"
    "\n"
    "Usage:\n"
    "  kubectl nodeos plan [NAME] [-n NAMESPACE | -A]\n"
    "\n"
    "Exit status: 0 no warning, 3 a warning stands, 1 an error, 2 bad usage.\n"
    "\n"
    "Flags:\n";

constexpr std::string_view doctor_usage =
    "Check that the cluster serves both resources, and read every NodeOS and NodeInstance in reach\n"
    "with the operator's reader; list each object it cannot read, with the reader's message and\n"
    "position, and what that object stalls; and each node marked (updating or rollback) for\n"
    "longer than --stuck-after, counted from the last write of its state word.\n"
    "\n"
    "Usage:\n"
    "  kubectl nodeos doctor [-n NAMESPACE | -A] [--stuck-after DURATION]\n"
    "\n"
    "Exit status: 0 all well, 3 an unreadable object or a node marked too long was found, 1 an\n"
    "error, 2 bad usage.\n"
    "\n"
    "Flags:\n"
    "      --stuck-after DURATION  how long a node may stay marked before it is named (default 1h)\n";

constexpr std::string_view version_usage =
    "Show the plugin's version and the version of the operator installed in the cluster, taken\n"
    "from the image tag of its Deployment (nodeos-operator); \"unknown\" when you may not read the\n"
    "Deployment, when it is not there, or when its image tag names no version (as \"latest\").\n"
    "\n"
    "Usage:\n"
    "  kubectl nodeos version [--client] [-n NAMESPACE] [-o json]\n"
    "\n"
    "Exit status: 0 (also when the operator's version is unknown), 1 an error, 2 bad usage.\n"
    "\n"
    "Flags:\n"
    "      --client                the plugin's version only; the cluster is not asked\n"
    "  -n, --namespace NAMESPACE   where the operator is installed (default \"nodeos-system\")\n"
    "  -o, --output json           the versions as JSON\n";

std::optional<CommandKind> command_named(std::string_view word) {
    if (word == "status") return CommandKind::Status;
    if (word == "nodes") return CommandKind::Nodes;
    if (word == "wait") return CommandKind::Wait;
    if (word == "plan") return CommandKind::Plan;
    if (word == "doctor") return CommandKind::Doctor;
    if (word == "version") return CommandKind::Version;
    if (word == "sign") return CommandKind::Sign;
    return std::nullopt;
}

// Flags that take a value, by every spelling; the value setter gets the text.
struct ValueFlag {
    std::string_view long_name;
    std::string_view short_name;  // empty: none
};

constexpr ValueFlag namespace_flag{"--namespace", "-n"};
constexpr ValueFlag output_flag{"--output", "-o"};
constexpr ValueFlag kubeconfig_flag{"--kubeconfig", ""};
constexpr ValueFlag context_flag{"--context", ""};
constexpr ValueFlag timeout_flag{"--timeout", ""};
constexpr ValueFlag stuck_after_flag{"--stuck-after", ""};

// Splits "--flag=value", "-nvalue" and "--flag value" forms; the value, or none when `argument`
// is not this flag. `index` moves past a separate value.
std::expected<std::optional<std::string>, std::string> value_of(const ValueFlag& flag,
                                                                 std::span<const std::string_view> arguments,
                                                                 std::size_t& index) {
    const std::string_view argument = arguments[index];
    for (const std::string_view name : {flag.long_name, flag.short_name}) {
        if (name.empty() || !argument.starts_with(name)) continue;
        const std::string_view rest = argument.substr(name.size());
        if (rest.empty()) {
            if (index + 1 >= arguments.size()) return std::unexpected(fmt::format("flag needs an argument: {}", name));
            return std::string(arguments[++index]);
        }
        if (rest.front() == '=') return std::string(rest.substr(1));
        if (name == flag.short_name) return std::string(rest);
    }
    return std::optional<std::string>{};
}

std::expected<OutputFormat, std::string> output_named(std::string_view text) {
    if (text == "wide") return OutputFormat::Wide;
    if (text == "json") return OutputFormat::Json;
    return std::unexpected(fmt::format("unable to match a printer suitable for the output format \"{}\", "
                                       "allowed formats are: json,wide", text));
}

// A duration flag's value as kubectl reads it; the grammar refuses negative values.
std::expected<std::chrono::milliseconds, std::string> duration_of(std::string_view flag, std::string_view text) {
    auto duration = parse_duration(text);
    if (!duration) return std::unexpected(fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", text, flag, duration.error()));
    return *duration;
}

// What each value flag was given, before it is checked against the command.
struct GivenValues {
    std::optional<std::string> output;
    std::optional<std::string> timeout;
    std::optional<std::string> stuck_after;
};

std::expected<void, std::string> apply_values(Invocation& invocation, const GivenValues& given) {
    if (given.output) {
        auto format = output_named(*given.output);
        if (!format) return std::unexpected(format.error());
        invocation.output = *format;
    }
    if (given.timeout) {
        auto timeout = duration_of(timeout_flag.long_name, *given.timeout);
        if (!timeout) return std::unexpected(timeout.error());
        invocation.timeout = *timeout;
    }
    if (given.stuck_after) {
        auto stuck_after = duration_of(stuck_after_flag.long_name, *given.stuck_after);
        if (!stuck_after) return std::unexpected(stuck_after.error());
        invocation.stuck_after = *stuck_after;
    }
    return {};
}

// Applies one argument that starts with '-'; an error text when it is not known here.
std::expected<void, std::string> apply_flag(Invocation& invocation, GivenValues& given,
                                            std::span<const std::string_view> arguments, std::size_t& index) {
    const std::string_view argument = arguments[index];
    if (argument == "-h" || argument == "--help") {
        invocation.help = true;
        return {};
    }
    if (argument == "-A" || argument == "--all-namespaces") {
        invocation.all_namespaces = true;
        return {};
    }
    if (argument == "-w" || argument == "--watch") {
        invocation.watch = true;
        return {};
    }
    if (argument == "--client") {
        invocation.client_only = true;
        return {};
    }
    struct Target {
        const ValueFlag* flag;
        std::optional<std::string>* into;
    };
    for (const Target target : {Target{&namespace_flag, &invocation.namespace_name},
                                Target{&kubeconfig_flag, &invocation.kubeconfig},
                                Target{&context_flag, &invocation.context}, Target{&output_flag, &given.output},
                                Target{&timeout_flag, &given.timeout},
                                Target{&stuck_after_flag, &given.stuck_after}}) {
        auto value = value_of(*target.flag, arguments, index);
        if (!value) return std::unexpected(value.error());
        if (!*value) continue;
        if (target.flag == &namespace_flag && (*value)->empty()) return std::unexpected("a namespace must not be empty");
        *target.into = std::move(**value);
        return {};
    }
    return std::unexpected(fmt::format("unknown flag: {}", argument));
}

// `version` looks at one Deployment: its namespace goes into a request path, and -o is JSON only.
std::expected<void, std::string> check_fits_version(const Invocation& invocation) {
    if (invocation.all_namespaces) return std::unexpected("version reads one namespace: -n/--namespace, not -A");
    if (invocation.name) return std::unexpected("version takes no NAME");
    if (invocation.watch) return std::unexpected("-w/--watch belongs to 'status' and 'nodes' only");
    if (invocation.output == OutputFormat::Wide) return std::unexpected("version prints no wide output: -o json only");
    if (invocation.namespace_name && !is_namespace_name(*invocation.namespace_name)) {
        return std::unexpected(fmt::format("\"{}\" is not a valid namespace name", *invocation.namespace_name));
    }
    return {};
}

// `wait` and `nodes` follow one NodeOS in one namespace.
std::expected<void, std::string> check_fits_one_nodeos(const Invocation& invocation, std::string_view command) {
    if (!invocation.name) return std::unexpected(fmt::format("{} needs the NAME of a NodeOS", command));
    if (invocation.all_namespaces) {
        return std::unexpected(fmt::format("{} follows one NodeOS in one namespace: -n/--namespace, not -A", command));
    }
    if (invocation.command == CommandKind::Wait && invocation.output == OutputFormat::Wide) {
        return std::unexpected("wait prints no wide output: -o json only");
    }
    return {};
}

// What the command accepts beyond the common flags.
std::expected<void, std::string> check_fits_command(const Invocation& invocation, const GivenValues& given) {
    const CommandKind command = invocation.command;
    if (invocation.all_namespaces && invocation.namespace_name) {
        return std::unexpected("-n/--namespace and -A/--all-namespaces cannot be used together");
    }
    if (given.timeout && command != CommandKind::Wait) return std::unexpected("--timeout belongs to 'wait' only");
    if (given.stuck_after && command != CommandKind::Doctor) {
        return std::unexpected("--stuck-after belongs to 'doctor' only");
    }
    if (command == CommandKind::Version) return check_fits_version(invocation);
    if (invocation.client_only) return std::unexpected("--client belongs to 'version' only");
    if (invocation.watch && command != CommandKind::Status && command != CommandKind::Nodes) {
        return std::unexpected("-w/--watch belongs to 'status' and 'nodes' only");
    }
    if (given.output && command != CommandKind::Status && command != CommandKind::Wait) {
        return std::unexpected("-o/--output belongs to 'status', 'wait' and 'version' only");
    }
    if (command == CommandKind::Wait) return check_fits_one_nodeos(invocation, "wait");
    if (command == CommandKind::Nodes) return check_fits_one_nodeos(invocation, "nodes");
    if (command == CommandKind::Doctor && invocation.name) {
        return std::unexpected("doctor takes no NAME: it reads every object in reach");
    }
    if (invocation.watch && invocation.output == OutputFormat::Json) {
        return std::unexpected("-w/--watch cannot be combined with -o json");
    }
    return {};
}

}  // namespace

std::expected<Invocation, UsageError> parse_command_line(std::span<const std::string_view> arguments) {
    Invocation invocation;
    std::optional<CommandKind> command;
    GivenValues given;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string_view argument = arguments[index];
        if (argument.size() > 1 && argument.front() == '-') {
            if (auto applied = apply_flag(invocation, given, arguments, index); !applied) {
                return std::unexpected(UsageError{applied.error(), command});
            }
            continue;
        }
        if (!command) {
            command = command_named(argument);
            if (!command) return std::unexpected(UsageError{fmt::format("unknown command \"{}\"", argument), {}});
            invocation.command = *command;
            if (*command == CommandKind::Sign) {
                auto sign = parse_sign_arguments(arguments.subspan(index + 1));
                if (!sign) return std::unexpected(UsageError{sign.error(), command});
                invocation.sign = std::move(*sign);
                invocation.help = invocation.help || invocation.sign.help;
                return invocation;
            }
        } else if (!invocation.name) {
            invocation.name = std::string(argument);
        } else {
            return std::unexpected(UsageError{fmt::format("unexpected argument \"{}\": only one NAME", argument), command});
        }
    }
    if (!command) {
        if (invocation.help) {
            invocation.general_help = true;
            return invocation;
        }
        return std::unexpected(UsageError{"a command is needed: status, nodes, wait, plan, doctor, version or sign", {}});
    }
    if (invocation.help) return invocation;
    if (auto applied = apply_values(invocation, given); !applied) {
        return std::unexpected(UsageError{applied.error(), command});
    }
    if (auto fits = check_fits_command(invocation, given); !fits) {
        return std::unexpected(UsageError{fits.error(), command});
    }
    return invocation;
}

std::string usage_text(std::optional<CommandKind> command) {
    if (!command) return std::string(general_usage);
    const std::string connection(connection_flags);
    switch (*command) {
        case CommandKind::Status: return std::string(status_usage) + std::string(namespace_flags) + connection;
        case CommandKind::Nodes:
            return std::string(nodes_usage) + std::string(one_namespace_flag) + connection + "\n" +
                   std::string(failed_nodes_text);
        case CommandKind::Wait:
            return std::string(wait_usage) + std::string(one_namespace_flag) + connection + "\n" +
                   std::string(failed_nodes_text);
        case CommandKind::Plan: return std::string(plan_usage) + std::string(namespace_flags) + connection;
        case CommandKind::Doctor: return std::string(doctor_usage) + std::string(namespace_flags) + connection;
        case CommandKind::Version: return std::string(version_usage) + connection;
        case CommandKind::Sign: return std::string(sign_usage());
    }
    return std::string(general_usage);
}

}  // namespace kubectl_nodeos
