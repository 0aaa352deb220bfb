#include "command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace demo {
namespace {

using namespace std::chrono_literals;

std::expected<Command, std::string> parse(std::vector<std::string_view> arguments) {
    return parse_command_line(arguments);
}

TEST(CommandLine, seed_takes_defaults_and_options) {
    auto defaults = parse({"seed"});
    ASSERT_TRUE(defaults);
    const DemoSetup& setup = std::get<SeedCommand>(*defaults).setup;
    EXPECT_EQ(setup.namespace_name, "demo");
    EXPECT_EQ(setup.nodes, 12);
    EXPECT_EQ(setup.from_version, "1.0");
    EXPECT_EQ(setup.to_version, "2.0");
    EXPECT_EQ(setup.concurrent, 3);

    auto given = parse({"seed", "--namespace", "lab", "--nodes", "5", "--to", "", "--concurrent", "-2"});
    ASSERT_TRUE(given);
    const DemoSetup& custom = std::get<SeedCommand>(*given).setup;
    EXPECT_EQ(custom.namespace_name, "lab");
    EXPECT_EQ(custom.nodes, 5);
    EXPECT_EQ(custom.to_version, "");
    EXPECT_EQ(custom.concurrent, -2);
}

TEST(CommandLine, run_reads_its_times_and_descriptor) {
    auto parsed = parse({"run", "--work-seconds", "1", "--poll-ms", "200", "--timeout", "30", "--progress-fd", "3"});
    ASSERT_TRUE(parsed);
    const AgentOptions& options = std::get<RunCommand>(*parsed).options;
    EXPECT_EQ(options.namespace_name, "demo");
    EXPECT_EQ(options.work_time, 1s);
    EXPECT_EQ(options.poll_interval, 200ms);
    EXPECT_EQ(options.timeout, 30s);
    EXPECT_EQ(options.progress_fd, 3);
}

TEST(CommandLine, refuses_bad_arguments_naming_the_culprit) {
    struct Row {
        const char* name;
        std::vector<std::string_view> arguments;
        std::string message;
    };
    const std::vector<Row> rows{
        {"nothing", {}, "no subcommand given"},
        {"unknown subcommand", {"deploy"}, "unknown subcommand 'deploy'"},
        {"option without value", {"seed", "--nodes"}, "--nodes needs a value"},
        {"unknown option", {"run", "--nodes", "3"}, "unknown option --nodes"},
        {"no nodes", {"seed", "--nodes", "0"}, "bad value for --nodes: '0'"},
        {"trailing text", {"seed", "--nodes", "12x"}, "bad value for --nodes: '12x'"},
        {"empty namespace", {"run", "--namespace", ""}, "bad value for --namespace: ''"},
        {"zero poll interval", {"run", "--poll-ms", "0"}, "bad value for --poll-ms: '0'"},
        {"negative timeout", {"run", "--timeout", "-1"}, "bad value for --timeout: '-1'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse(row.arguments);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), row.message);
    }
}

}  // namespace
}  // namespace demo
