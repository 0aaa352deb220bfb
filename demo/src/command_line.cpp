/*
 * Turns the argument list into one Command variant, or an error text that names the problem.
 * parse_command_line picks a parser by the first word; each parser fills a struct through
 * read_options, which walks the name and value pairs and stops at the first callback that fails.
 * Values are stored as they are read, but into a local object, so a failure discards them all. A
 * repeated option overwrites its earlier value.
 */
#include "command_line.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace demo {
namespace {

using Result = std::expected<void, std::string>;

// Accepts the whole text as a decimal int of at least `lowest`, else nullopt. Empty text, "12x",
// "+5", " 5" and numbers too large for int all fail: from_chars either reports an error or stops
// before the end.
std::optional<int> to_int(std::string_view text, int lowest) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < lowest) return std::nullopt;
    return value;
}

// Walks "--name value" pairs; `apply` takes one pair and says whether it knew the name.
template <class Apply>
Result read_options(std::span<const std::string_view> arguments, Apply apply) {
    for (std::size_t index = 0; index < arguments.size(); index += 2) {
        const std::string_view name = arguments[index];
        // Checked before `apply` sees the name, so a lone unknown option at the end is reported as
        // lacking a value. A value may itself start with dashes: in "--nodes --to" the text "--to"
        // is the value and fails as a number.
        if (index + 1 >= arguments.size()) return std::unexpected(fmt::format("{} needs a value", name));
        auto applied = apply(name, arguments[index + 1]);
        if (!applied) return applied;
    }
    return {};
}

Result bad_value(std::string_view name, std::string_view value) {
    return std::unexpected(fmt::format("bad value for {}: '{}'", name, value));
}

Result unknown_option(std::string_view name) { return std::unexpected(fmt::format("unknown option {}", name)); }

Result set_name(std::string& target, std::string_view name, std::string_view value) {
    if (value.empty()) return bad_value(name, value);
    target = value;
    return {};
}

Result set_count(int& target, std::string_view name, std::string_view value) {
    const auto number = to_int(value, 1);
    // Together with the lower bound of 1 this allows 1 to 999; "0" and "1000" are both bad values.
    if (!number || *number > 999) return bad_value(name, value);
    target = *number;
    return {};
}

std::expected<Command, std::string> parse_seed(std::span<const std::string_view> arguments) {
    SeedOptions options;
    ImageSource& image = options.image;
    // These options take any text, even an empty one. The pointers lead into `options`, so the map
    // must not be used once `options` is moved into the result.
    const std::map<std::string_view, std::string*> texts{{"--image-url", &image.url},
                                                         {"--checksum", &image.checksum},
                                                         {"--ca-file", &image.ca_file},
                                                         {"--client-cert-file", &image.client_cert_file},
                                                         {"--client-key-file", &image.client_key_file},
                                                         {"--to", &options.rollout.to_version}};
    auto read = read_options(arguments, [&](std::string_view name, std::string_view value) -> Result {
        if (const auto text = texts.find(name); text != texts.end()) {
            *text->second = value;
            return {};
        }
        if (name == "--namespace") return set_name(options.rollout.namespace_name, name, value);
        if (name == "--nodes") return set_count(options.nodes, name, value);
        if (name == "--wait") {
            // Zero is allowed; registration is then still checked once before the wait gives up.
            const auto seconds = to_int(value, 0);
            if (!seconds) return bad_value(name, value);
            options.registration_timeout = std::chrono::seconds(*seconds);
            return {};
        }
        if (name == "--concurrent") {
            // A zero or negative limit is a legal NodeOS (the operator reports it), so the demo allows it.
            const auto number = to_int(value, std::numeric_limits<int>::min());
            if (!number) return bad_value(name, value);
            options.rollout.concurrent = *number;
            return {};
        }
        return unknown_option(name);
    });
    if (!read) return std::unexpected(read.error());
    return SeedCommand{std::move(options)};
}

std::expected<Command, std::string> parse_workloads(std::span<const std::string_view> arguments) {
    WorkloadSetup setup;
    auto read = read_options(arguments, [&](std::string_view name, std::string_view value) -> Result {
        if (name == "--namespace") return set_name(setup.namespace_name, name, value);
        if (name == "--nodes") return set_count(setup.nodes, name, value);
        return unknown_option(name);
    });
    if (!read) return std::unexpected(read.error());
    return WorkloadsCommand{std::move(setup)};
}

std::expected<Command, std::string> parse_view(std::span<const std::string_view> arguments) {
    ViewOptions options;
    auto read = read_options(arguments, [&](std::string_view name, std::string_view value) -> Result {
        if (name == "--namespace") return set_name(options.namespace_name, name, value);
        // Unknown names leave here, so the final else below can only mean --progress-fd. Without
        // this order an unknown option with a malformed number would be reported as a bad value.
        if (name != "--poll-ms" && name != "--timeout" && name != "--progress-fd") return unknown_option(name);
        // A poll interval must be at least 1 ms, while a time-out and a descriptor may be 0.
        const auto number = to_int(value, name == "--poll-ms" ? 1 : 0);
        if (!number) return bad_value(name, value);
        if (name == "--poll-ms") {
            options.poll_interval = std::chrono::milliseconds(*number);
        } else if (name == "--timeout") {
            options.timeout = std::chrono::seconds(*number);
        } else {
            options.progress_fd = *number;
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return ViewCommand{std::move(options)};
}

std::expected<Command, std::string> parse_boot(std::span<const std::string_view> arguments) {
    BootCommand command;
    auto read = read_options(arguments, [&](std::string_view name, std::string_view value) -> Result {
        if (name == "--node") return set_name(command.node, name, value);
        return unknown_option(name);
    });
    if (!read) return std::unexpected(read.error());
    // BootCommand has no default node, so leaving the option out is caught here; an empty value
    // was already refused by set_name.
    if (command.node.empty()) return std::unexpected(std::string("boot needs --node"));
    return command;
}

}  // namespace

std::expected<Command, std::string> parse_command_line(std::span<const std::string_view> arguments) {
    // The front and subspan calls below need at least one argument.
    if (arguments.empty()) return std::unexpected(std::string("no subcommand given"));
    const std::string_view subcommand = arguments.front();
    const auto options = arguments.subspan(1);
    if (subcommand == "seed") return parse_seed(options);
    if (subcommand == "workloads") return parse_workloads(options);
    if (subcommand == "view") return parse_view(options);
    if (subcommand == "boot") return parse_boot(options);
    return std::unexpected(fmt::format("unknown subcommand '{}'", subcommand));
}

}  // namespace demo
