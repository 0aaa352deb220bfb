// Runs the built nodeos-validate binary on files and on standard input.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "nodeos/version.hpp"

namespace {

struct RunResult {
    // Stays -1 when the pipe cannot be opened or the program does not exit normally, for example
    // when a signal ends it, so it matches no exit code expected here.
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// The arguments reach the shell unquoted, so a test can pass several words or a redirection such
// as "< file"; a path containing spaces would be split.
RunResult run(const std::string& arguments) {
    const std::string command = std::string(VALIDATE_BINARY) + " " + arguments + " 2>&1";
    RunResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    // Reads until end of file before pclose waits for the child, which could otherwise block on a
    // full pipe or lose its output.
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), got);
    }
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

const std::string testdata = VALIDATE_TESTDATA;

TEST(nodeos_validate, accepts_a_good_file) {
    const RunResult result = run("nodeos " + testdata + "/good_nodeos.json");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "ok\n");
}

TEST(nodeos_validate, prints_the_readers_message_for_a_bad_file) {
    const RunResult result = run("nodeinstance-list " + testdata + "/bad_nodeinstance_list.json");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, "missing field `upcount` at line 7 column 87\n");
}

TEST(nodeos_validate, reads_standard_input_without_a_file) {
    // The shell opens the file, so the program gets only KIND and reads standard input. The error
    // about `items`, from a single object checked as a list, shows that the text arrived.
    const RunResult result = run("nodeos-list < " + testdata + "/good_nodeos.json");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, "missing field `items` at line 15 column 1\n");
}

TEST(nodeos_validate, prints_its_version_and_its_usage_on_request) {
    const RunResult version = run("--version");
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.output, "nodeos-validate " + std::string(nodeos::version()) + "\n");
    const RunResult help = run("--help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.output.find("nodeos-validate --version"), std::string::npos) << help.output;
}

TEST(nodeos_validate, rejects_bad_usage_with_exit_code_2) {
    // In order: no KIND, an unknown KIND found only after the empty input is read, one argument
    // too many, and a file that cannot be opened.
    for (const char* arguments : {"", "nodes /dev/null", "nodeos a b", "nodeos /no/such/file"}) {
        SCOPED_TRACE(arguments);
        const RunResult result = run(arguments);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.output.find("nodeos-validate"), std::string::npos);
    }
}

}  // namespace
