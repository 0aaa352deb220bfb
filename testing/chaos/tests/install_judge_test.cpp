/*
 * Tests the judge that compares what installer runs were given with what the NodeOS objects in the
 * recorded history named. Installer log lines are parsed into records and judged against one fixed
 * history, and the findings are compared as whole messages. A line holds the operation, the
 * version, the hash of the file received (or none) and the checksum the installer was told.
 */
#include "install_judge.hpp"

#include <gtest/gtest.h>

namespace chaos {
namespace {

using testcluster::HistoryEntry;

// The update NodeOS of namespace "a" names the image 1111 for 2.0 (written as a NodeOS may write
// it) and then 2222 for 3.0; the rollback NodeOS of namespace "b" names no image.
std::vector<HistoryEntry> nodeos_history() {
    // The second entry replaces the first object, yet runs for 2.0 must still pass: the judge has
    // to look at each state the NodeOS went through, not just the last.
    return {
        {"ADDED", "1", "nodeoss", "a", "rollout",
         R"({"spec":{"opstype":"update","osversion":"2.0","downloadurl":"https://i/2","checksum":"sha256:1111"}})"},
        {"MODIFIED", "2", "nodeoss", "a", "rollout",
         R"({"spec":{"opstype":"update","osversion":"3.0","downloadurl":"https://i/3","checksum":"2222"}})"},
        {"ADDED", "3", "nodeoss", "b", "rollout",
         R"({"spec":{"opstype":"rollback","osversion":"0.1","downloadurl":"","checksum":""}})"},
    };
}

std::vector<std::string> judge_lines(const std::string& ns, const std::vector<std::string>& lines) {
    std::vector<InstallRecord> installs;
    // Each line is read as coming from node n1 of the given namespace, which is why the expected
    // messages name a/n1 or b/n1.
    for (const std::string& line : lines)
        if (auto record = read_install_line(line, ns, "n1")) installs.push_back(*record);
    return judge_installs(nodeos_history(), installs);
}

TEST(InstallJudge, passes_the_images_each_nodeos_named_in_either_form_of_checksum) {
    EXPECT_EQ(judge_lines("a", {"update 2.0 1111 sha256:1111", "update 3.0 2222 2222"}), std::vector<std::string>{});
    // The trailing space leaves the checksum field empty, matching a NodeOS that named no image.
    EXPECT_EQ(judge_lines("b", {"rollback 0.1 none "}), std::vector<std::string>{});
}

TEST(InstallJudge, finds_every_installer_run_given_what_no_nodeos_named) {
    struct Row {
        const char* name;
        const char* ns;
        const char* line;
        const char* expected;
    };
    // Each row expects a single finding. A run is matched by namespace, operation and version
    // first, so 1111 is wrong for 3.0 although the same namespace named it for 2.0. The row with
    // checksum 2222 has the right file, which shows that the checksum told to the installer is
    // judged separately from the file's hash.
    const std::vector<Row> rows{
        {"a file whose hash is not the checksum", "a", "update 2.0 9999 1111",
         "installer of a/n1 (update 2.0): got a file with SHA-256 9999; the NodeOS named 1111"},
        {"another version's image", "a", "update 3.0 1111 1111",
         "installer of a/n1 (update 3.0): got a file with SHA-256 1111; the NodeOS named 2222"},
        {"no image where one was named", "a", "update 2.0 none ",
         "installer of a/n1 (update 2.0): got no image; the NodeOS named 1111"},
        {"an image where none was named", "b", "rollback 0.1 1111 1111",
         "installer of b/n1 (rollback 0.1): got a file with SHA-256 1111; the NodeOS named no image"},
        {"told another checksum than the file's", "a", "update 2.0 1111 2222",
         "installer of a/n1 (update 2.0): was told the checksum \"2222\" for a file with SHA-256 1111"},
        {"a version no NodeOS named", "a", "update 4.0 1111 1111",
         "installer of a/n1 (update 4.0): no NodeOS of the namespace named this operation and version"},
        {"the other operation", "a", "rollback 2.0 1111 1111",
         "installer of a/n1 (rollback 2.0): no NodeOS of the namespace named this operation and version"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(judge_lines(row.ns, {row.line}), std::vector<std::string>{row.expected});
    }
}

}  // namespace
}  // namespace chaos
