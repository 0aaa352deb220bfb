#include "command_line.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace demo {
namespace {

std::optional<int> to_int(std::string_view text, int lowest) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < lowest) return std::nullopt;
    return value;
}

// Walks "--name value" pairs; `apply` takes one pair and says whether it knew the name.
template <class Apply>
std::expected<void, std::string> read_options(std::span<const std::string_view> arguments, Apply apply) {
    for (std::size_t index = 0; index < arguments.size(); index += 2) {
        const std::string_view name = arguments[index];
        if (index + 1 >= arguments.size()) return std::unexpected(fmt::format("{} needs a value", name));
        const std::string_view value = arguments[index + 1];
        auto applied = apply(name, value);
        if (!applied) return applied;
    }
    return {};
}

std::expected<void, std::string> bad_value(std::string_view name, std::string_view value) {
    return std::unexpected(fmt::format("bad value for {}: '{}'", name, value));
}

std::expected<void, std::string> unknown_option(std::string_view name) {
    return std::unexpected(fmt::format("unknown option {}", name));
}

std::expected<Command, std::string> parse_seed(std::span<const std::string_view> arguments) {
    SeedCommand command;
    DemoSetup& setup = command.setup;
    auto read = read_options(arguments, [&](std::string_view name, std::string_view value) -> std::expected<void, std::string> {
        if (name == "--namespace") {
            if (value.empty()) return bad_value(name, value);
            setup.namespace_name = value;
        } else if (name == "--from") {
            setup.from_version = value;
        } else if (name == "--to") {
            setup.to_version = value;
        } else if (name == "--nodes" || name == "--concurrent") {
            // A zero or negative limit is a legal NodeOS (the operator reports it), so the demo allows it.
            const auto number = to_int(value, name == "--nodes" ? 1 : std::numeric_limits<int>::min());
            if (!number || (name == "--nodes" && *number > 999)) return bad_value(name, value);
            (name == "--nodes" ? setup.nodes : setup.concurrent) = *number;
        } else {
            return unknown_option(name);
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return command;
}

std::expected<Command, std::string> parse_run(std::span<const std::string_view> arguments) {
    RunCommand command;
    AgentOptions& options = command.options;
    auto read = read_options(arguments, [&](std::string_view name, std::string_view value) -> std::expected<void, std::string> {
        if (name == "--namespace") {
            if (value.empty()) return bad_value(name, value);
            options.namespace_name = value;
            return {};
        }
        if (name != "--work-seconds" && name != "--poll-ms" && name != "--timeout" && name != "--progress-fd") {
            return unknown_option(name);
        }
        const auto number = to_int(value, name == "--poll-ms" ? 1 : 0);
        if (!number) return bad_value(name, value);
        if (name == "--work-seconds") {
            options.work_time = std::chrono::seconds(*number);
        } else if (name == "--poll-ms") {
            options.poll_interval = std::chrono::milliseconds(*number);
        } else if (name == "--timeout") {
            options.timeout = std::chrono::seconds(*number);
        } else {
            options.progress_fd = *number;
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return command;
}

}  // namespace

std::expected<Command, std::string> parse_command_line(std::span<const std::string_view> arguments) {
    if (arguments.empty()) return std::unexpected(std::string("no subcommand given"));
    const std::string_view subcommand = arguments.front();
    if (subcommand == "seed") return parse_seed(arguments.subspan(1));
    if (subcommand == "run") return parse_run(arguments.subspan(1));
    return std::unexpected(fmt::format("unknown subcommand '{}'", subcommand));
}

}  // namespace demo
