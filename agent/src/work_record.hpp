// What the agent keeps of one piece of work between restarts and reboots: which mark it belongs
// to (the object's uid, the operation, the target version, the attempt), the last step it
// finished, and the facts a later step needs (whether it cordoned the node, the boot ID before
// the reboot, the checksum of the verified image). Stored as a small JSON document.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// The steps in the order the longest sequence reaches them; which ones a run passes depends on
// its hooks and on draining (see work_steps).
enum class Step {
    Started,     // the attempt began; nothing done yet
    Downloaded,  // the verified image is in the state folder (or there is none to fetch)
    Installed,   // the installer exited 0
    Cordoned,    // the node is unschedulable (cordoned_by_us says whether by this agent)
    Drained,     // the node's pods are gone
    Staged,      // "staged V": next comes the reboot, or the check when there is none
    Ready,       // after the reboot: Ready with a new boot ID
    Uncordoned,  // what this agent cordoned is schedulable again
    Failed,      // the last attempt failed; the node is held
};

std::string_view step_name(Step step);
std::optional<Step> step_from_name(std::string_view name);

struct WorkRecord {
    std::string uid;        // the NodeInstance's metadata.uid
    std::string operation;  // the mark: "updating" or "rollback"
    std::string version;    // V
    int attempt = 0;        // the object's upcount when this attempt began
    Step step = Step::Started;
    bool cordoned_by_us = false;
    std::string boot_id;        // the Node's boot ID before the reboot
    std::string checksum;       // hex SHA-256 of the verified image; empty when there is none
    bool has_image = false;
    std::string failure;        // why the node is held, with Step::Failed

    bool operator==(const WorkRecord&) const = default;
};

std::string encode_record(const WorkRecord& record);
std::expected<WorkRecord, std::string> decode_record(std::string_view text);

}  // namespace agent
