// Judges what the nodes' installer hooks received: each run of a test installer logs the SHA-256
// of the image it was given (or "none") and the checksum the agent passed with it, and each must
// match what a NodeOS of the node's namespace, for that operation and version, named somewhere in
// the history: its checksum when it names an image, no image at all when it names none.
#pragma once

#include "testcluster/test_cluster.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chaos {

struct InstallRecord {
    std::string namespace_name;
    std::string node;
    std::string operation;  // NODEOS_OPERATION: update or rollback
    std::string version;    // NODEOS_VERSION
    std::string image_sha256;  // of the file NODEOS_IMAGE named; "none" when there was none
    std::string checksum;      // NODEOS_CHECKSUM
};

// One line of a test installer's log, "<operation> <version> <sha256 or none> [<checksum>]";
// none when the line is not of that form.
std::optional<InstallRecord> read_install_line(std::string_view line, std::string namespace_name, std::string node);

std::vector<std::string> judge_installs(const std::vector<testcluster::HistoryEntry>& history,
                                        const std::vector<InstallRecord>& installs);

}  // namespace chaos
