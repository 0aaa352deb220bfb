/*
 * Runs parse_command_line on argument lists and checks the command it yields or the exact error
 * text. Accepted input comes back as a variant, and std::get both picks the expected subcommand
 * and throws if another was parsed. Refused input is a table of rows, each compared with its whole
 * message.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace demo {
namespace {

using namespace std::chrono_literals;

// The list starts at the subcommand, without a program name. The views point at string literals,
// which last for the whole program, so they stay valid after this vector is gone.
std::expected<Command, std::string> parse(std::vector<std::string_view> arguments) {
    return parse_command_line(arguments);
}

TEST(CommandLine, seed_takes_defaults_and_the_image_it_names) {
    auto defaults = parse({"seed"});
    // Asserted before the dereference below, since reading the value of an expected that holds an
    // error is undefined.
    ASSERT_TRUE(defaults);
    // A reference into defaults, valid only as long as that result lives.
    const SeedOptions& plain = std::get<SeedCommand>(*defaults).options;
    EXPECT_EQ(plain.rollout.namespace_name, "demo");
    EXPECT_EQ(plain.rollout.to_version, "2.0");
    EXPECT_EQ(plain.rollout.concurrent, 3);
    EXPECT_EQ(plain.nodes, 12);
    EXPECT_EQ(plain.registration_timeout, 30s);
    EXPECT_EQ(plain.image.url, "");

    // The values differ from the defaults checked above, so an ignored option would show. They
    // also mark what the parser lets through: an empty version, a negative concurrent and a wait
    // of 0 are all taken as given.
    auto given = parse({"seed",
                        "--namespace",
                        "lab",
                        "--nodes",
                        "5",
                        "--to",
                        "",
                        "--concurrent",
                        "-2",
                        "--wait",
                        "0",
                        "--image-url",
                        "https://127.0.0.1:8443/os.img",
                        "--checksum",
                        "ab12",
                        "--ca-file",
                        "ca.pem",
                        "--client-cert-file",
                        "client.pem",
                        "--client-key-file",
                        "client.key"});
    ASSERT_TRUE(given) << given.error();
    const SeedOptions& custom = std::get<SeedCommand>(*given).options;
    EXPECT_EQ(custom.rollout.namespace_name, "lab");
    EXPECT_EQ(custom.nodes, 5);
    EXPECT_EQ(custom.rollout.to_version, "");
    EXPECT_EQ(custom.rollout.concurrent, -2);
    EXPECT_EQ(custom.registration_timeout, 0s);
    EXPECT_EQ(custom.image.url, "https://127.0.0.1:8443/os.img");
    EXPECT_EQ(custom.image.checksum, "ab12");
    EXPECT_EQ(custom.image.ca_file, "ca.pem");
    EXPECT_EQ(custom.image.client_cert_file, "client.pem");
    EXPECT_EQ(custom.image.client_key_file, "client.key");
}

TEST(CommandLine, view_workloads_and_boot_read_their_options) {
    // The two durations have different units: --poll-ms counts milliseconds and --timeout seconds.
    // The namespace is left out to show that its default survives when other options are given.
    auto view = parse({"view", "--poll-ms", "200", "--timeout", "30", "--progress-fd", "3"});
    ASSERT_TRUE(view);
    const ViewOptions& options = std::get<ViewCommand>(*view).options;
    EXPECT_EQ(options.namespace_name, "demo");
    EXPECT_EQ(options.poll_interval, 200ms);
    EXPECT_EQ(options.timeout, 30s);
    EXPECT_EQ(options.progress_fd, 3);

    auto workloads = parse({"workloads", "--namespace", "shop", "--nodes", "4"});
    ASSERT_TRUE(workloads);
    EXPECT_EQ(std::get<WorkloadsCommand>(*workloads).setup.namespace_name, "shop");
    EXPECT_EQ(std::get<WorkloadsCommand>(*workloads).setup.nodes, 4);

    auto boot = parse({"boot", "--node", "node-07"});
    ASSERT_TRUE(boot);
    EXPECT_EQ(std::get<BootCommand>(*boot).node, "node-07");
}

TEST(CommandLine, refuses_bad_arguments_naming_the_culprit) {
    struct Row {
        const char* name;
        std::vector<std::string_view> arguments;
        std::string message;
    };
    // The limits differ by option: --nodes and --poll-ms refuse 0, while --wait refuses -1 but
    // takes 0 in the test above. "12x" shows that a number must use up the whole text, and --nodes
    // after view shows that an option is known only to its own subcommands.
    const std::vector<Row> rows{
        {"nothing", {}, "no subcommand given"},
        {"unknown subcommand", {"run"}, "unknown subcommand 'run'"},
        {"option without value", {"seed", "--nodes"}, "--nodes needs a value"},
        {"option of another subcommand", {"view", "--nodes", "3"}, "unknown option --nodes"},
        {"no nodes", {"seed", "--nodes", "0"}, "bad value for --nodes: '0'"},
        {"trailing text", {"workloads", "--nodes", "12x"}, "bad value for --nodes: '12x'"},
        {"empty namespace", {"view", "--namespace", ""}, "bad value for --namespace: ''"},
        {"zero poll interval", {"view", "--poll-ms", "0"}, "bad value for --poll-ms: '0'"},
        {"negative timeout", {"view", "--timeout", "-1"}, "bad value for --timeout: '-1'"},
        {"negative wait", {"seed", "--wait", "-1"}, "bad value for --wait: '-1'"},
        {"boot without node", {"boot"}, "boot needs --node"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse(row.arguments);
        // Leaves the test at the first row that parses, before error() is read from a result that
        // has none.
        ASSERT_FALSE(parsed);
        // Compared in full, so a change of wording or quoting in a message has to be made here
        // too.
        EXPECT_EQ(parsed.error(), row.message);
    }
}

}  // namespace
}  // namespace demo
