/*
 * Checks the form of the version and the assembly of the user agent without fixing a version
 * number.
 */
#include "nodeos/version.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(Version, is_a_release_number_or_a_marked_build_between_releases) {
    const std::string version{nodeos::version()};
    // The whole string must match: 1.2.3, 1.2.3-dev+unknown and 1.2.3-dev+g0a1b2c3.dirty pass,
    // while 1.2.3-dev alone fails.
    EXPECT_TRUE(std::regex_match(
        version, std::regex{R"(\d+\.\d+\.\d+(-dev\+(g[0-9a-f]{7,}(\.dirty)?|unknown))?)"}))
        << version;
}

TEST(Version, user_agent_names_program_version_and_platform_as_kubernetes_clients_do) {
    const std::string expected =
        "kubectl-nodeos/" + std::string{nodeos::version()} + " (" + std::string{nodeos::platform()} + ")";
    EXPECT_EQ(nodeos::user_agent("kubectl-nodeos"), expected);
    EXPECT_TRUE(nodeos::platform() == "linux/amd64" || nodeos::platform() == "linux/arm64");
}

}  // namespace
