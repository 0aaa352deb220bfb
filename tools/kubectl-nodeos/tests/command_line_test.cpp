/*
 * Tests the plugin's command line parser by feeding it argument lists and checking the Invocation
 * or the UsageError it returns. Accepted spellings and refusals are tables, with one row per case
 * and the row's name in the failure trace. Defaults, help and usage texts have tests of their own.
 * No cluster or kubeconfig file is needed, since parsing is all that runs.
 */
#include "command_line.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kubectl_nodeos {
namespace {

// Lets a test write its arguments as a braced list. The views point at string literals and stay
// valid, but the vector is gone on return, so a result must not refer to the vector itself.
std::expected<Invocation, UsageError> parse(std::vector<std::string_view> arguments) {
    return parse_command_line(arguments);
}

// Each row spells the same few settings differently: value apart, value attached to the short
// flag, value after an equals sign, and flags ahead of the command.
TEST(CommandLineTest, reads_every_spelling_of_the_kubectl_flags) {
    // Holds the arguments and the full expected outcome, so a row also proves that the flags it
    // does not use keep their defaults.
    struct Row {
        const char* name;
        std::vector<std::string_view> arguments;
        std::optional<std::string> namespace_name;
        bool all_namespaces;
        OutputFormat output;
    };
    // "-nprod" and "--namespace=prod" must both give "prod". The "long separate" row puts the flag
    // before the command, so the parser may not assume that the command is the first argument.
    const std::vector<Row> rows{
        {"separate values", {"status", "-n", "prod", "-o", "wide"}, "prod", false, OutputFormat::Wide},
        {"attached short values", {"status", "-nprod", "-ojson"}, "prod", false, OutputFormat::Json},
        {"long with equals", {"status", "--namespace=prod", "--output=json"}, "prod", false, OutputFormat::Json},
        {"long separate", {"--namespace", "prod", "status"}, "prod", false, OutputFormat::Table},
        {"all namespaces", {"plan", "-A"}, std::nullopt, true, OutputFormat::Table},
        {"all namespaces long", {"doctor", "--all-namespaces"}, std::nullopt, true, OutputFormat::Table},
        {"version in json", {"version", "-o", "json"}, std::nullopt, false, OutputFormat::Json},
        {"version elsewhere", {"version", "-n", "ops-1"}, "ops-1", false, OutputFormat::Table},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto invocation = parse(row.arguments);
        // Stops the test before the result is dereferenced, which would be invalid for an error.
        // The rows after a refused one are then not run.
        ASSERT_TRUE(invocation) << invocation.error().message;
        // Where no -n was given the row expects an empty optional, so the parser must leave the
        // namespace unset and not fill in "default" itself.
        EXPECT_EQ(invocation->namespace_name, row.namespace_name);
        EXPECT_EQ(invocation->all_namespaces, row.all_namespaces);
        EXPECT_EQ(invocation->output, row.output);
    }
}

// Mixes a positional name, a short switch and both long forms in one call, to show that a flag's
// value is not mistaken for a second name.
TEST(CommandLineTest, takes_name_watch_kubeconfig_and_context) {
    auto invocation = parse({"status", "web", "-w", "--kubeconfig", "/k", "--context=staging"});
    ASSERT_TRUE(invocation) << invocation.error().message;
    EXPECT_EQ(invocation->command, CommandKind::Status);
    EXPECT_EQ(invocation->name, "web");
    EXPECT_TRUE(invocation->watch);
    EXPECT_EQ(invocation->kubeconfig, "/k");
    EXPECT_EQ(invocation->context, "staging");
}

TEST(CommandLineTest, wait_nodes_and_doctor_take_their_own_flags_and_durations) {
    auto wait = parse({"wait", "web", "-n", "prod", "--timeout", "1h30m", "-o", "json"});
    ASSERT_TRUE(wait) << wait.error().message;
    EXPECT_EQ(wait->command, CommandKind::Wait);
    EXPECT_EQ(wait->name, "web");
    // 1h30m is 60 + 30 = 90 minutes; chrono compares across units, so the unit in which the parser
    // stores it does not matter.
    EXPECT_EQ(wait->timeout, std::chrono::minutes(90));
    EXPECT_EQ(wait->output, OutputFormat::Json);
    // Zero is the one number taken without a unit; "30" is refused in the table of the next test.
    auto once = parse({"wait", "web", "--timeout=0"});
    ASSERT_TRUE(once) << once.error().message;
    EXPECT_EQ(once->timeout, std::chrono::milliseconds(0));
    // Without --timeout a wait lasts 30 minutes, so zero has to be asked for.
    EXPECT_EQ(parse({"wait", "web"})->timeout, std::chrono::minutes(30));

    auto nodes = parse({"nodes", "web", "-w"});
    ASSERT_TRUE(nodes) << nodes.error().message;
    EXPECT_EQ(nodes->command, CommandKind::Nodes);
    EXPECT_TRUE(nodes->watch);

    // The default of one hour, then a value that replaces it.
    EXPECT_EQ(parse({"doctor"})->stuck_after, std::chrono::hours(1));
    EXPECT_EQ(parse({"doctor", "--stuck-after=45m"})->stuck_after, std::chrono::minutes(45));
}

// Covers faults in the words themselves, flags given to the wrong command, and flags that exclude
// each other. Each refusal must also carry the command whose usage is to be shown.
TEST(CommandLineTest, refuses_what_kubectl_would_refuse_and_names_the_command_for_its_usage) {
    // usage_of is empty where no command was recognised, so there is no single command whose usage
    // could be shown.
    struct Row {
        const char* name;
        std::vector<std::string_view> arguments;
        std::string message_part;
        std::optional<CommandKind> usage_of;
    };
    // Flags are checked against the command: -w passes for status and is refused for plan. A value
    // can also be well formed and still refused, as "wide" is for wait and version. For durations,
    // "30" lacks a unit, "-1s" is negative and "soon" is no duration, and each has its own
    // message.
    const std::vector<Row> rows{
        {"no command", {}, "a command is needed", std::nullopt},
        {"unknown command", {"rollout"}, "unknown command \"rollout\"", std::nullopt},
        {"unknown flag", {"plan", "--force"}, "unknown flag: --force", CommandKind::Plan},
        {"flag without value", {"status", "-n"}, "flag needs an argument: -n", CommandKind::Status},
        {"empty namespace", {"status", "--namespace="}, "must not be empty", CommandKind::Status},
        {"namespace and all", {"status", "-n", "a", "-A"}, "cannot be used together", CommandKind::Status},
        {"bad output", {"status", "-o", "yaml"}, "output format \"yaml\"", CommandKind::Status},
        {"watch on plan", {"plan", "-w"}, "-w/--watch belongs to 'status' and 'nodes' only", CommandKind::Plan},
        {"output on doctor", {"doctor", "-o", "json"}, "-o/--output belongs to 'status', 'wait' and 'version' only",
         CommandKind::Doctor},
        {"output on nodes", {"nodes", "web", "-o", "json"}, "-o/--output belongs to", CommandKind::Nodes},
        {"wait without a name", {"wait", "-n", "prod"}, "wait needs the NAME of a NodeOS", CommandKind::Wait},
        {"nodes without a name", {"nodes"}, "nodes needs the NAME of a NodeOS", CommandKind::Nodes},
        {"wait everywhere", {"wait", "web", "-A"}, "one namespace: -n/--namespace, not -A", CommandKind::Wait},
        {"wait watched", {"wait", "web", "-w"}, "-w/--watch belongs to 'status' and 'nodes' only", CommandKind::Wait},
        {"wait wide", {"wait", "web", "-o", "wide"}, "-o json only", CommandKind::Wait},
        {"timeout on status", {"status", "--timeout", "1m"}, "--timeout belongs to 'wait' only", CommandKind::Status},
        {"stuck-after on plan", {"plan", "--stuck-after=1h"}, "--stuck-after belongs to 'doctor' only",
         CommandKind::Plan},
        {"timeout without unit", {"wait", "web", "--timeout", "30"},
         "invalid argument \"30\" for \"--timeout\" flag: time: missing unit in duration \"30\"", CommandKind::Wait},
        {"negative timeout", {"wait", "web", "--timeout=-1s"}, "must not be negative", CommandKind::Wait},
        {"bad stuck-after", {"doctor", "--stuck-after", "soon"}, "time: invalid duration \"soon\"",
         CommandKind::Doctor},
        {"name on doctor", {"doctor", "web"}, "doctor takes no NAME", CommandKind::Doctor},
        {"two names", {"plan", "a", "b"}, "only one NAME", CommandKind::Plan},
        {"watch with json", {"status", "-w", "-o", "json"}, "cannot be combined", CommandKind::Status},
        {"client on status", {"status", "--client"}, "--client belongs to 'version' only", CommandKind::Status},
        {"version of all namespaces", {"version", "-A"}, "not -A", CommandKind::Version},
        {"version with a name", {"version", "web"}, "takes no NAME", CommandKind::Version},
        {"version watched", {"version", "-w"}, "belongs to 'status' and 'nodes' only", CommandKind::Version},
        {"version wide", {"version", "-o", "wide"}, "-o json only", CommandKind::Version},
        {"version in a path-breaking namespace", {"version", "-n", "a/b"}, "not a valid namespace name",
         CommandKind::Version},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto invocation = parse(row.arguments);
        // An accepted row has no error to read, so the test must stop here before error() is
        // called.
        ASSERT_FALSE(invocation);
        // A row holds just the telling part of the message, so the wording around it can change
        // without breaking the test. The full message is printed on a mismatch.
        EXPECT_NE(invocation.error().message.find(row.message_part), std::string::npos) << invocation.error().message;
        EXPECT_EQ(invocation.error().command, row.usage_of);
    }
}

// "plan -w" alone is refused in the table above, yet with -h added it must parse: a user who asks
// for help gets it whatever else is wrong. Help without a command sets general_help, and help
// after a command sets help alone.
TEST(CommandLineTest, help_wins_over_other_faults_and_needs_no_command) {
    auto general = parse({"--help"});
    ASSERT_TRUE(general);
    EXPECT_TRUE(general->general_help);
    auto of_plan = parse({"plan", "-w", "-h"});
    ASSERT_TRUE(of_plan);
    EXPECT_TRUE(of_plan->help);
    EXPECT_FALSE(of_plan->general_help);
    // A command's usage must show its own synopsis and also the shared flags such as --kubeconfig.
    EXPECT_NE(usage_text(CommandKind::Plan).find("kubectl nodeos plan [NAME]"), std::string::npos);
    EXPECT_NE(usage_text(CommandKind::Plan).find("--kubeconfig"), std::string::npos);
}

// Ties the --client flag to its documentation: it must set client_only and appear both in the
// general usage, asked for with an empty optional, and in the usage of version.
TEST(CommandLineTest, version_takes_client_and_is_named_in_the_general_usage) {
    auto client = parse({"version", "--client"});
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ(client->command, CommandKind::Version);
    EXPECT_TRUE(client->client_only);
    EXPECT_NE(usage_text(std::nullopt).find("kubectl nodeos version [--client]"), std::string::npos);
    EXPECT_NE(usage_text(CommandKind::Version).find("--client"), std::string::npos);
}

}  // namespace
}  // namespace kubectl_nodeos
