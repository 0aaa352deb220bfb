// The child's environment: a variable passed in replaces the inherited one of the same name
// (getenv takes the first entry of a name, so an appended one would go unseen), and nothing else
// of the inherited environment is lost.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.hpp"

namespace ship_test {
namespace {

using ::testing::Contains;
using ::testing::Not;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

TEST(ChildProcess, a_passed_variable_replaces_the_inherited_one_and_leaves_the_others) {
    ::setenv("CHILD_PROCESS_TEST_VALUE", "inherited", 1);
    ::setenv("CHILD_PROCESS_TEST_VALUE_LONGER", "kept", 1);
    // env lists every entry, so a duplicate would show.
    const CommandResult result = run_command({"env"}, {"CHILD_PROCESS_TEST_VALUE=override"});
    ASSERT_EQ(result.exit_status, 0) << result.output;
    const std::vector<std::string> entries = lines_of(result.output);
    EXPECT_THAT(entries, Contains("CHILD_PROCESS_TEST_VALUE=override"));
    EXPECT_THAT(entries, Not(Contains("CHILD_PROCESS_TEST_VALUE=inherited")));
    EXPECT_THAT(entries, Contains("CHILD_PROCESS_TEST_VALUE_LONGER=kept"));
}

}  // namespace
}  // namespace ship_test
