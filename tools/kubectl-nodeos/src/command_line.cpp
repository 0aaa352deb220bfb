#include "command_line.hpp"

#include <fmt/format.h>

#include "operator_version.hpp"

namespace kubectl_nodeos {
namespace {

constexpr std::string_view general_usage =
    "kubectl nodeos: see a rollout of NodeOS operations, preview the operator's next step, and find\n"
    "the objects the operator cannot read. It only reads; it never writes to the cluster.\n"
    "\n"
    "Usage:\n"
    "  kubectl nodeos status [NAME] [-n NAMESPACE | -A] [-w] [-o wide|json]\n"
    "  kubectl nodeos plan   [NAME] [-n NAMESPACE | -A]\n"
    "  kubectl nodeos doctor [-n NAMESPACE | -A]\n"
    "  kubectl nodeos version [--client] [-n NAMESPACE] [-o json]\n"
    "\n"
    "Run 'kubectl nodeos COMMAND --help' for the flags of a command.\n";

constexpr std::string_view common_flags =
    "  -n, --namespace NAMESPACE   the namespace (default: the current context's, else \"default\")\n"
    "  -A, --all-namespaces        every namespace\n"
    "      --kubeconfig FILE       the kubeconfig file (default: KUBECONFIG, else ~/.kube/config)\n"
    "      --context NAME          the kubeconfig context to use\n"
    "  -h, --help                  this text\n";

constexpr std::string_view status_usage =
    "Show each NodeOS with its nodes counted by state and a progress bar.\n"
    "\n"
    "Usage:\n"
    "  kubectl nodeos status [NAME] [-n NAMESPACE | -A] [-w] [-o wide|json]\n"
    "\n"
    "Flags:\n"
    "  -w, --watch                 keep the figures current from a watch until interrupted\n"
    "  -o, --output wide|json      wide: also the next run's step; json: the figures for scripts\n";

constexpr std::string_view plan_usage =
    "Show what the operator's next run of each NodeOS would do if it ran now: the nodes it would\n"
    "mark, in order, and where its limit stops it, or why it marks none; and the warnings that\n"
    "stand (the operator would exit, concurrent below 1, several NodeOS in one namespace, an\n"
    "object the operator cannot read).\n"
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
    "position, and what that object stalls.\n"
    "\n"
    "Usage:\n"
    "  kubectl nodeos doctor [-n NAMESPACE | -A]\n"
    "\n"
    "Exit status: 0 all readable, 3 an unreadable object was found, 1 an error, 2 bad usage.\n"
    "\n"
    "Flags:\n";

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
    "  -o, --output json           the versions as JSON\n"
    "      --kubeconfig FILE       the kubeconfig file (default: KUBECONFIG, else ~/.kube/config)\n"
    "      --context NAME          the kubeconfig context to use\n"
    "  -h, --help                  this text\n";

std::optional<CommandKind> command_named(std::string_view word) {
    if (word == "status") return CommandKind::Status;
    if (word == "plan") return CommandKind::Plan;
    if (word == "doctor") return CommandKind::Doctor;
    if (word == "version") return CommandKind::Version;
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

// Applies one argument that starts with '-'; an error text when it is not known here.
std::expected<void, std::string> apply_flag(Invocation& invocation, std::span<const std::string_view> arguments,
                                            std::size_t& index) {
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
    std::optional<std::string> output;
    for (const Target target : {Target{&namespace_flag, &invocation.namespace_name},
                                Target{&kubeconfig_flag, &invocation.kubeconfig},
                                Target{&context_flag, &invocation.context}, Target{&output_flag, &output}}) {
        auto value = value_of(*target.flag, arguments, index);
        if (!value) return std::unexpected(value.error());
        if (!*value) continue;
        if (target.flag == &namespace_flag && (*value)->empty()) return std::unexpected("a namespace must not be empty");
        *target.into = std::move(**value);
        if (output) {
            auto format = output_named(*output);
            if (!format) return std::unexpected(format.error());
            invocation.output = *format;
        }
        return {};
    }
    return std::unexpected(fmt::format("unknown flag: {}", argument));
}

// `version` looks at one Deployment: its namespace goes into a request path, and -o is JSON only.
std::expected<void, std::string> check_fits_version(const Invocation& invocation) {
    if (invocation.all_namespaces) return std::unexpected("version reads one namespace: -n/--namespace, not -A");
    if (invocation.name) return std::unexpected("version takes no NAME");
    if (invocation.watch) return std::unexpected("-w/--watch belongs to 'status' only");
    if (invocation.output == OutputFormat::Wide) return std::unexpected("version prints no wide output: -o json only");
    if (invocation.namespace_name && !is_namespace_name(*invocation.namespace_name)) {
        return std::unexpected(fmt::format("\"{}\" is not a valid namespace name", *invocation.namespace_name));
    }
    return {};
}

// What the command accepts beyond the common flags.
std::expected<void, std::string> check_fits_command(const Invocation& invocation, bool output_given) {
    if (invocation.all_namespaces && invocation.namespace_name) {
        return std::unexpected("-n/--namespace and -A/--all-namespaces cannot be used together");
    }
    if (invocation.command == CommandKind::Version) return check_fits_version(invocation);
    if (invocation.client_only) return std::unexpected("--client belongs to 'version' only");
    if (invocation.command != CommandKind::Status && (invocation.watch || output_given)) {
        return std::unexpected("-w/--watch and -o/--output belong to 'status' only (-o also to 'version')");
    }
    if (invocation.command == CommandKind::Doctor && invocation.name) {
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
    bool output_given = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string_view argument = arguments[index];
        if (argument.size() > 1 && argument.front() == '-') {
            output_given = output_given || argument.starts_with("-o") || argument.starts_with("--output");
            if (auto applied = apply_flag(invocation, arguments, index); !applied) {
                return std::unexpected(UsageError{applied.error(), command});
            }
            continue;
        }
        if (!command) {
            command = command_named(argument);
            if (!command) return std::unexpected(UsageError{fmt::format("unknown command \"{}\"", argument), {}});
            invocation.command = *command;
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
        return std::unexpected(UsageError{"a command is needed: status, plan, doctor or version", {}});
    }
    if (invocation.help) return invocation;
    if (auto fits = check_fits_command(invocation, output_given); !fits) {
        return std::unexpected(UsageError{fits.error(), command});
    }
    return invocation;
}

std::string usage_text(std::optional<CommandKind> command) {
    if (!command) return std::string(general_usage);
    switch (*command) {
        case CommandKind::Status: return std::string(status_usage) + std::string(common_flags);
        case CommandKind::Plan: return std::string(plan_usage) + std::string(common_flags);
        case CommandKind::Doctor: return std::string(doctor_usage) + std::string(common_flags);
        case CommandKind::Version: return std::string(version_usage);
    }
    return std::string(general_usage);
}

}  // namespace kubectl_nodeos
