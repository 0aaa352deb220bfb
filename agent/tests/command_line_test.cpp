/*
 * Checks how a list of argument words and an environment turn into one command, either running the
 * agent with a filled configuration, showing the help or showing the version, or else into an
 * error text. The tests go through one helper that supplies a complete environment unless the test
 * passes another, so a test can take away the node or the namespace and see what the options alone
 * achieve. Accepted input is judged by the fields of the resulting configuration, refused input by
 * its exact message. No agent is started, and the tests share no state and need no order.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace agent {
namespace {

using namespace std::chrono_literals;

// Passing std::nullopt stands for a variable that is not set. A single argument replaces only the
// node, so environment(std::nullopt) still has the namespace "prod".
AgentEnvironment environment(std::optional<std::string> node = "node-1", std::optional<std::string> ns = "prod") {
    return AgentEnvironment{std::move(node), std::move(ns), "/usr/share/zoneinfo"};
}

// The words are views of string literals in these tests, so they outlive the call.
std::expected<AgentCommand, std::string> parse(std::vector<std::string_view> arguments,
                                               const AgentEnvironment& given = environment()) {
    return parse_command_line(arguments, given);
}

// Only the two required options are given, so every other value checked here is a default or comes
// from the environment.
TEST(AgentCommandLine, takes_node_and_namespace_from_the_environment_and_keeps_the_defaults) {
    const auto parsed = parse({"--state-dir", "/var/lib/nodeos", "--installer", "/opt/install"});
    ASSERT_TRUE(parsed) << parsed.error();
    // std::get throws if the words led to another command, so this line also checks that the agent
    // is to be run.
    const AgentConfig& config = std::get<RunAgent>(*parsed).config;
    EXPECT_EQ(config.node, "node-1");
    EXPECT_EQ(config.namespace_name, "prod");
    EXPECT_EQ(config.state_dir, "/var/lib/nodeos");
    EXPECT_EQ(config.installer, "/opt/install");
    EXPECT_FALSE(config.reboot);
    EXPECT_EQ(config.version_file, "/etc/os-release");
    // Must be unset by default: the version file has a default, and the two sources exclude each
    // other when both are given.
    EXPECT_FALSE(config.version_command);
    EXPECT_EQ(config.max_attempts, 3);
    EXPECT_FALSE(config.window);
    EXPECT_EQ(config.health_timeout, 5min);
    EXPECT_EQ(config.retry_delay, 30s);
    EXPECT_EQ(config.drain_timeout, 15min);
    EXPECT_EQ(config.ready_timeout, 10min);
    EXPECT_TRUE(config.drain);
    EXPECT_FALSE(config.evict_unmanaged);
    EXPECT_EQ(config.progress_interval, 5s);
}

// Most options stand as two words, while --namespace and --health-interval use the form with '='.
// The environment is empty, so node and namespace can only come from the options.
TEST(AgentCommandLine, reads_every_option_in_either_form) {
    const auto parsed = parse({"--node", "worker-7.zone-a", "--namespace=edge", "--state-dir", "/s", "--installer", "/i",
                               "--host-root", "/host",
                               "--reboot", "/r", "--version-command", "/v", "--health", "/h", "--max-attempts", "5",
                               "--window", "Sat,Sun 02:00-06:00", "--health-timeout", "1m", "--health-interval=2s",
                               "--retry-delay", "200ms", "--drain-timeout", "20m", "--ready-timeout", "1h30m",
                               "--no-drain", "--evict-unmanaged", "--progress-interval", "1s", "--download-attempts",
                               "4", "--download-retry-delay", "100ms", "--download-stall-timeout", "3s"},
                              environment(std::nullopt, std::nullopt));
    ASSERT_TRUE(parsed) << parsed.error();
    const AgentConfig& config = std::get<RunAgent>(*parsed).config;
    EXPECT_EQ(config.node, "worker-7.zone-a");
    EXPECT_EQ(config.namespace_name, "edge");
    EXPECT_EQ(config.reboot, "/r");
    EXPECT_EQ(config.version_command, "/v");
    EXPECT_EQ(config.health, "/h");
    EXPECT_EQ(config.host_root, "/host");
    EXPECT_EQ(config.max_attempts, 5);
    ASSERT_TRUE(config.window);
    // The window keeps the text it was read from, beside whatever was parsed out of it.
    EXPECT_EQ(config.window->text, "Sat,Sun 02:00-06:00");
    EXPECT_EQ(config.health_timeout, 1min);
    EXPECT_EQ(config.health_interval, 2s);
    EXPECT_EQ(config.retry_delay, 200ms);
    EXPECT_EQ(config.drain_timeout, 20min);
    // Units add up: 1h30m is 60 + 30 = 90 minutes.
    EXPECT_EQ(config.ready_timeout, 90min);
    EXPECT_FALSE(config.drain);
    EXPECT_TRUE(config.evict_unmanaged);
    EXPECT_EQ(config.progress_interval, 1s);
    EXPECT_EQ(config.download_attempts, 4);
    EXPECT_EQ(config.download_retry_delay, 100ms);
    EXPECT_EQ(config.download_stall_timeout, 3s);
}

// There is no node, no state folder and no installer here, each of which would be an error for a
// run, so both options must be answered before those checks.
TEST(AgentCommandLine, help_and_version_need_nothing_else_and_help_lists_the_flags) {
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(*parse({"--help"}, environment(std::nullopt))));
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(*parse({"--version"}, environment(std::nullopt))));
    for (std::string_view flag : {"--no-drain", "--reboot", "--evict-unmanaged", "--health-interval", "--window"}) {
        EXPECT_NE(usage_text().find(flag), std::string_view::npos) << flag;
    }
}

// Whole messages are compared, so a change of wording in the parser, or in the duration and window
// texts it passes on, has to be made here too.
TEST(AgentCommandLine, refuses_bad_usage_naming_the_culprit) {
    struct Row {
        const char* name;
        std::vector<std::string_view> arguments;
        AgentEnvironment environment;
        std::string message;
    };
    // Holds just the required options, so a row built on it has its own mistake as the only reason
    // to be refused.
    const std::vector<std::string_view> base{"--state-dir", "/s", "--installer", "/i"};
    // Appends to a copy of base, leaving base itself as it was. The added words come last, so
    // with({"--reboot"}) ends in an option that has no word after it to take as its value.
    auto with = [&](std::vector<std::string_view> more) {
        std::vector<std::string_view> all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // "30" fails for its missing unit, while "0" is a valid duration without one and fails only
    // because the interval must be longer than 0. In the zone row the environment names no
    // zoneinfo folder, so the usual path is looked up below /nowhere; --window stands before
    // --host-root there, so the order of the options must not matter.
    const std::vector<Row> rows{
        {"no node", base, environment(std::nullopt), "no node name: give --node or set NODE_NAME"},
        {"no namespace", base, environment("n", std::nullopt), "no namespace: give --namespace or set NODEOS_NAMESPACE"},
        {"no state folder", {"--installer", "/i"}, environment(), "--state-dir is required"},
        {"no installer", {"--state-dir", "/s"}, environment(), "--installer is required"},
        {"unknown option", with({"--drain"}), environment(), "unknown option --drain"},
        {"stray word", with({"now"}), environment(), "unexpected argument 'now'"},
        {"missing value", with({"--reboot"}), environment(), "--reboot needs a value"},
        {"empty value", with({"--reboot="}), environment(), "bad value for --reboot: ''"},
        {"value on a flag", with({"--no-drain=yes"}), environment(), "--no-drain takes no value"},
        {"zero attempts", with({"--max-attempts", "0"}), environment(), "bad value for --max-attempts: '0'"},
        {"number with text", with({"--max-attempts", "3x"}), environment(), "bad value for --max-attempts: '3x'"},
        {"duration without unit", with({"--retry-delay", "30"}), environment(),
         "bad value for --retry-delay: time: missing unit in duration \"30\""},
        {"zero duration", with({"--health-interval", "0"}), environment(),
         "bad value for --health-interval: must be longer than 0"},
        {"both version sources", with({"--version-file", "/f", "--version-command", "/c"}), environment(),
         "--version-file and --version-command exclude each other"},
        {"node name with a slash", with({"--node", "a/b"}), environment(),
         "'a/b' is not a node name (lower-case letters, digits, '-' and '.')"},
        {"namespace with a dot", with({"--namespace", "a.b"}), environment(),
         "'a.b' is not a namespace name (lower-case letters, digits and '-')"},
        {"zones below the host root", with({"--window", "Sat 02:00-03:00 Europe/Berlin", "--host-root", "/nowhere"}),
         AgentEnvironment{"n", "ns", std::nullopt},
         "bad value for --window: maintenance window 'Sat 02:00-03:00 Europe/Berlin': time zone Europe/Berlin: cannot "
         "read /nowhere/usr/share/zoneinfo/Europe/Berlin (is the zoneinfo database installed? TZDIR names another "
         "folder)"},
        {"bad window", with({"--window", "Sat 25:00-26:00"}), environment(),
         "bad value for --window: maintenance window 'Sat 25:00-26:00': '25:00-26:00' is not a time range such as "
         "02:00-06:00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = parse(row.arguments, row.environment);
        // Ends the test at the first row that is accepted, because reading error() from a result
        // that holds a value is undefined.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), row.message);
    }
}

}  // namespace
}  // namespace agent
