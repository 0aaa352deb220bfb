// What the agent keeps of one piece of work between restarts and reboots: which mark it belongs
// to (the object's uid, the operation, the target version, the attempt), the last step it
// finished, and the facts a later step needs (whether it cordoned the node, the boot ID before
// the reboot, the checksum of the verified image). Stored as a small JSON document.
#pragma once

#include <cstdint>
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
    RebootAsked, // the reboot hook returned: the reboot is queued but may not have happened yet
    Ready,       // after the reboot: Ready with a new boot ID
    Uncordoned,  // what this agent cordoned is schedulable again
    Checked,     // the node runs V and is healthy: only the report is left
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
    // Set before the cordon is sent, so that a cordon whose answer was lost is still undone; the
    // uncordon checks the agent's annotation, so it never lifts a cordon that is not the agent's.
    bool cordoned_by_us = false;
    std::string boot_id;        // the Node's boot ID before the reboot
    std::string kernel_boot_id; // the kernel's boot ID when "staged V" was recorded
    std::int64_t reboot_asked_at = 0;  // seconds since the epoch when the reboot hook returned
    std::string checksum;       // hex SHA-256 of the verified image; empty when there is none
    bool has_image = false;
    std::string failure;        // why the node is held, with Step::Failed

    bool operator==(const WorkRecord&) const = default;
};

std::string encode_record(const WorkRecord& record);
std::expected<WorkRecord, std::string> decode_record(std::string_view text);

}  // namespace agent
