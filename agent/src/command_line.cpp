/*
 * Turns the argument list and the environment's values into a filled configuration, a request for
 * the help or version, or an error text. The configuration starts with the environment's node and
 * namespace, and the parser writes each option straight into it as it is met. What depends on
 * several options together, such as the required ones and the zone folder of the window, waits
 * until the whole list has been walked. The first problem ends the parsing, and the half-filled
 * configuration is dropped with it. Nothing is printed here: messages go back to the caller as
 * strings.
 */
#include "command_line.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>
#include <utility>
#include <map>

#include <fmt/format.h>

#include "duration.hpp"

namespace agent {
namespace {

using Result = std::expected<void, std::string>;

// The defaults quoted in this text are written by hand; the ones that take effect are the member
// initialisers of AgentConfig and the zone folder chosen in parse_command_line. Changing one means
// changing the other.
constexpr std::string_view usage =
    "usage: nodeos-agent --node NAME --namespace NS --state-dir DIR --installer PATH [options]\n"
    "\n"
    "Acts on this node's NodeInstance when the operator marks it: downloads and verifies the image of\n"
    "the matching NodeOS, drains the node, runs the hooks and reports the node idle at the new version.\n"
    "\n"
    "  --node NAME               the node's name (default: $NODE_NAME)\n"
    "  --namespace NS            the namespace of the node group (default: $NODEOS_NAMESPACE)\n"
    "  --state-dir DIR           where progress and the image are kept (made mode 0700)\n"
    "  --installer PATH          stages the image; exit 0 means staged\n"
    "  --reboot PATH             reboots into the staged version (none: go straight on)\n"
    "  --version-file FILE       VERSION_ID of this file is the node's version (default /etc/os-release)\n"
    "  --version-command PATH    the first line of its output is the node's version instead\n"
    "  --health PATH             after the boot, retried until it exits 0\n"
    "  --host-root DIR           run the hooks and the version command with DIR as their root, and\n"
    "                            read the version file below it (the host's / mounted in the pod)\n"
    "  --max-attempts N          failed attempts before the node is held failed (default 3)\n"
    "  --window SPEC             maintenance window, e.g. 'Sat,Sun 02:00-06:00' or\n"
    "                            'Mon-Fri 22:00-04:00 Europe/Berlin' (UTC unless a zone is named)\n"
    "  --health-timeout DURATION how long the health hook may take to pass (default 5m)\n"
    "  --health-interval DURATION pause between health hook runs (default 10s)\n"
    "  --retry-delay DURATION    pause after the first failed attempt, doubling after each (default 30s)\n"
    "  --drain-timeout DURATION  how long the pods may take to leave (default 15m)\n"
    "  --ready-timeout DURATION  how long the node may take to be Ready after the reboot (default 10m)\n"
    "  --reboot-timeout DURATION with --no-drain: how long the boot ID may take to change after the\n"
    "                            reboot hook returned (default 10m)\n"
    "  --installer-timeout DURATION  how long the installer may run before it is killed (default 30m)\n"
    "  --boot-id-file FILE       the kernel's boot ID (default /proc/sys/kernel/random/boot_id)\n"
    "  --max-image-size SIZE     the largest image downloaded, e.g. 16Gi, 500Mi (default 16Gi)\n"
    "  --image-key FILE|DIR      a PEM public key (Ed25519 or ECDSA P-256), or a folder of them\n"
    "                            (*.pem), whose signature an image needs; repeatable; below\n"
    "                            --host-root when given (default: none, images are not\n"
    "                            signature-checked)\n"
    "  --no-drain                neither cordon nor drain the node, nor wait for it to be Ready\n"
    "  --evict-unmanaged         also evict pods that no controller manages\n"
    "  --progress-interval DURATION  least time between two download progress phases (default 5s)\n"
    "  --download-attempts N     tries of one download, resuming a cut transfer (default 3)\n"
    "  --download-retry-delay DURATION  pause between those tries (default 2s)\n"
    "  --download-stall-timeout DURATION  no byte for this long ends a try (default 1m)\n"
    "  --help, --version\n"
    "\n"
    "Durations: 500ms, 30s, 5m, 1h30m. The cluster is found as kubectl finds it (KUBECONFIG, else\n"
    "~/.kube/config), else the pod's service account. Exit status 2: bad usage.";

// The number must fill the whole text: from_chars stops at the first character it cannot use, so
// "3x" leaves the end pointer short and is refused. Empty text, a leading space or '+', zero,
// negative numbers and values too large for an int are refused too.
std::optional<int> to_count(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
    return value;
}

// Bytes, with an optional binary suffix as Kubernetes quantities write it: "500Mi", "16Gi".
std::optional<std::uint64_t> to_size(std::string_view text) {
    // Each suffix is paired with the power of two it stands for, so "16Gi" becomes 16 << 30 =
    // 17179869184. The match is exact and case-sensitive: in "16G" no suffix is found, the G stays
    // in the text and the number check below refuses it.
    constexpr std::pair<std::string_view, int> suffixes[] = {{"Ki", 10}, {"Mi", 20}, {"Gi", 30}, {"Ti", 40}};
    int shift = 0;
    for (const auto& [suffix, bits] : suffixes) {
        if (text.ends_with(suffix)) {
            shift = bits;
            text.remove_suffix(suffix.size());
            break;
        }
    }
    // For an unsigned type from_chars does not accept a minus sign, so "-1" fails here instead of
    // wrapping to a huge size. A bare "Mi" has become empty text by now and is refused as well.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    // Checked before shifting, because the shift would silently drop the high bits. With Ti the
    // limit is 2^64 - 1 >> 40 = 16777215: "16777215Ti" passes, while "16777216Ti" would be exactly
    // 2^64 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

// When a reason is given it replaces the quoted value in the message, so a reason has to make
// sense without the value beside it.
Result bad_value(std::string_view name, std::string_view value, std::string_view why = {}) {
    if (why.empty()) return std::unexpected(fmt::format("bad value for {}: '{}'", name, value));
    return std::unexpected(fmt::format("bad value for {}: {}", name, why));
}

// Its tables hold lambdas that capture this object and pointers into the configuration it was
// given. A copied or moved Parser would still act through the old one, and the configuration must
// stay in place for as long as the parser is used.
class Parser {
public:
    Parser(AgentConfig& config, const AgentEnvironment& environment)
        : config_(config), environment_(environment), text_options_(text_options()), duration_options_(duration_options()) {}

    // Must list the same names that with_value handles. A name added here without a branch there
    // would fall through to the counts at its end and be stored as the number of download
    // attempts.
    bool takes_value(std::string_view name) {
        return text_options_.contains(name) || duration_options_.contains(name) || name == "--max-attempts" ||
               name == "--download-attempts" || name == "--window" || name == "--max-image-size" ||
               name == "--image-key";
    }

    Result with_value(std::string_view name, std::string_view value) {
        if (const auto text = text_options_.find(name); text != text_options_.end()) {
            // An empty value is an error, not a way to unset something: "--node=" does not clear
            // the environment's default, it is refused.
            if (value.empty()) return bad_value(name, value);
            text->second(value);
            return {};
        }
        if (const auto duration = duration_options_.find(name); duration != duration_options_.end()) {
            auto parsed = parse_duration(value);
            if (!parsed) return bad_value(name, value, parsed.error());
            // Zero parses as a duration but is refused for every option in this table, so none of
            // these timeouts or pauses can be switched off by setting it to 0.
            if (parsed->count() <= 0) return bad_value(name, value, "must be longer than 0");
            *duration->second = *parsed;
            return {};
        }
        if (name == "--max-image-size") {
            const auto size = to_size(value);
            if (!size) return bad_value(name, value, "a size in bytes, optionally with Ki, Mi, Gi or Ti, above 0");
            config_.max_image_size = *size;
            return {};
        }
        if (name == "--image-key") {
            if (value.empty()) return bad_value(name, value);
            // Appends, so repeated keys add up; for the other options that take a value, the last
            // one given wins.
            config_.image_keys.emplace_back(std::string(value));
            return {};
        }
        if (name == "--window") {
            // Read once every option is known: --host-root decides where the zone names are.
            window_text = std::string(value);
            return {};
        }
        // Only the two counts are left at this point, since the caller asks takes_value first;
        // whatever is not --max-attempts is therefore --download-attempts.
        const auto count = to_count(value);
        if (!count) return bad_value(name, value);
        (name == "--max-attempts" ? config_.max_attempts : config_.download_attempts) = *count;
        return {};
    }

    // Returns whether the name was a flag, not whether the flag is on. The setting is changed
    // before the caller looks for an inline value, which does no harm: "--no-drain=false" then
    // fails the whole parse and the configuration is discarded.
    bool flag(std::string_view name) {
        if (name == "--no-drain") {
            config_.drain = false;
        } else if (name == "--evict-unmanaged") {
            config_.evict_unmanaged = true;
        } else {
            return false;
        }
        return true;
    }

    // Needed because the version file has a default: from the configuration alone, an explicit
    // --version-file /etc/os-release could not be told from no option at all, and the clash with
    // --version-command would go unseen.
    bool version_file_given = false;
    std::optional<std::string> window_text;

private:
    // The keys are views of string literals, which live as long as the program. The values are
    // copied into the configuration's own strings and paths, so it does not depend on the
    // arguments' storage afterwards.
    std::map<std::string_view, std::function<void(std::string_view)>> text_options() {
        return {
            {"--node", [this](std::string_view v) { config_.node = v; }},
            {"--namespace", [this](std::string_view v) { config_.namespace_name = v; }},
            {"--state-dir", [this](std::string_view v) { config_.state_dir = std::string(v); }},
            {"--installer", [this](std::string_view v) { config_.installer = v; }},
            {"--reboot", [this](std::string_view v) { config_.reboot = std::string(v); }},
            {"--version-file",
             [this](std::string_view v) {
                 config_.version_file = v;
                 version_file_given = true;
             }},
            {"--version-command", [this](std::string_view v) { config_.version_command = std::string(v); }},
            {"--health", [this](std::string_view v) { config_.health = std::string(v); }},
            {"--host-root", [this](std::string_view v) { config_.host_root = std::string(v); }},
            {"--boot-id-file", [this](std::string_view v) { config_.boot_id_file = std::string(v); }},
        };
    }
    std::map<std::string_view, std::chrono::milliseconds*> duration_options() {
        return {
            {"--health-timeout", &config_.health_timeout},
            {"--health-interval", &config_.health_interval},
            {"--retry-delay", &config_.retry_delay},
            {"--drain-timeout", &config_.drain_timeout},
            {"--ready-timeout", &config_.ready_timeout},
            {"--reboot-timeout", &config_.reboot_timeout},
            {"--installer-timeout", &config_.installer_timeout},
            {"--progress-interval", &config_.progress_interval},
            {"--download-retry-delay", &config_.download_retry_delay},
            {"--download-stall-timeout", &config_.download_stall_timeout},
        };
    }

    // Declared before the two tables because members are initialised in order of declaration, and
    // duration_options() takes the addresses of fields through this reference.
    AgentConfig& config_;
    const AgentEnvironment& environment_;
    std::map<std::string_view, std::function<void(std::string_view)>> text_options_;
    std::map<std::string_view, std::chrono::milliseconds*> duration_options_;
};

// A Kubernetes object name (RFC 1123 subdomain); `label` for a namespace, which allows no dots. Both
// go into request paths, where nothing else may appear.
bool is_object_name(std::string_view name, bool label) {
    if (name.empty() || name.size() > (label ? 63u : 253u)) return false;
    // isalnum lets upper-case letters through, but the loop below refuses them; what this adds is
    // that a name cannot begin or end with '-' or '.'. The cast matters because a negative char is
    // undefined behaviour for isalnum.
    if (!std::isalnum(static_cast<unsigned char>(name.front())) || !std::isalnum(static_cast<unsigned char>(name.back()))) {
        return false;
    }
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (c == '.' && !label);
        if (!allowed) return false;
    }
    // Matters for node names alone, as a label has already been refused for any dot: "a..b" passes
    // the loop character by character and is stopped here.
    return name.find("..") == std::string_view::npos;
}

// Runs after the last argument, since --node or --namespace may come anywhere in the list.
// Emptiness is tested before the form of the names, so a missing node is reported as missing and
// not as an ill-formed ''.
Result check_complete(const AgentConfig& config, bool version_file_given) {
    if (config.node.empty()) return std::unexpected(std::string("no node name: give --node or set NODE_NAME"));
    if (config.namespace_name.empty()) {
        return std::unexpected(std::string("no namespace: give --namespace or set NODEOS_NAMESPACE"));
    }
    if (!is_object_name(config.node, false)) {
        return std::unexpected(fmt::format("'{}' is not a node name (lower-case letters, digits, '-' and '.')", config.node));
    }
    if (!is_object_name(config.namespace_name, true)) {
        return std::unexpected(fmt::format("'{}' is not a namespace name (lower-case letters, digits and '-')", config.namespace_name));
    }
    if (config.state_dir.empty()) return std::unexpected(std::string("--state-dir is required"));
    if (config.installer.empty()) return std::unexpected(std::string("--installer is required"));
    if (version_file_given && config.version_command) {
        return std::unexpected(std::string("--version-file and --version-command exclude each other"));
    }
    return {};
}

}  // namespace

AgentEnvironment environment_from_process() {
    AgentEnvironment environment;
    auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as unset, so an empty TZDIR leaves the usual
        // zone folder in force instead of naming an empty path.
        if (value == nullptr || *value == '\0') return std::nullopt;
        return std::string(value);
    };
    environment.node_name = variable("NODE_NAME");
    environment.namespace_name = variable("NODEOS_NAMESPACE");
    if (auto tzdir = variable("TZDIR")) environment.zoneinfo_dir = std::move(*tzdir);
    return environment;
}

std::expected<AgentCommand, std::string> parse_command_line(std::span<const std::string_view> arguments,
                                                            const AgentEnvironment& environment) {
    AgentConfig config;
    config.node = environment.node_name.value_or("");
    config.namespace_name = environment.namespace_name.value_or("");
    Parser parser(config, environment);
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        std::string_view name = arguments[index];
        // Takes effect where it stands: required options may still be missing, but a mistake
        // earlier in the list is reported first. After an option that needs a value it is not seen
        // here at all, because it is consumed as that value.
        if (name == "--help" || name == "-h") return ShowHelp{};
        if (name == "--version") return ShowVersion{};
        std::optional<std::string_view> inline_value;
        // Splits at the first '=', so "--window=a=b" has the value "a=b". The value is cut out
        // before the name is shortened, as both are views of the same argument. "--node=" yields
        // an empty value that is present, so the next argument is not taken in its place.
        if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string_view::npos) {
            inline_value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (parser.flag(name)) {
            if (inline_value) return std::unexpected(fmt::format("{} takes no value", name));
            continue;
        }
        if (!parser.takes_value(name)) {
            if (!name.starts_with("-")) return std::unexpected(fmt::format("unexpected argument '{}'", name));
            return std::unexpected(fmt::format("unknown option {}", name));
        }
        if (!inline_value && index + 1 >= arguments.size()) return std::unexpected(fmt::format("{} needs a value", name));
        // Advancing the index consumes the next argument, whatever it looks like, so a value may
        // begin with '-'. The check above guarantees that there is one.
        const std::string_view value = inline_value ? *inline_value : arguments[++index];
        if (auto applied = parser.with_value(name, value); !applied) return std::unexpected(applied.error());
    }
    if (auto complete = check_complete(config, parser.version_file_given); !complete) {
        return std::unexpected(complete.error());
    }
    if (parser.window_text) {
        // TZDIR wins and is used as it stands, without the host root in front. Otherwise
        // --host-root /host gives /host/usr/share/zoneinfo; the joined part has no leading slash
        // because appending an absolute path would replace the host root.
        const std::filesystem::path zoneinfo = environment.zoneinfo_dir.value_or(
            config.host_root.empty() ? std::filesystem::path("/usr/share/zoneinfo")
                                     : config.host_root / "usr/share/zoneinfo");
        auto window = parse_window(*parser.window_text, zoneinfo);
        if (!window) return std::unexpected(fmt::format("bad value for --window: {}", window.error()));
        config.window = std::move(*window);
    }
    return RunAgent{std::move(config)};
}

std::string_view usage_text() { return usage; }

}  // namespace agent
