// The decision at the heart of the agent: given its NodeInstance, its work record, the NodeOS
// objects of the namespace, the time and its configuration, what to do next. Pure: it reads
// nothing and writes nothing, so every path of the node agent contract is a row in a table.
// The runner carries out the step, records it, and asks again, so a changed mark is noticed at
// the next step boundary.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "maintenance_window.hpp"
#include "work_record.hpp"

namespace agent {

struct StepConfig {
    bool reboot_hook = false;
    bool drain = true;
    int max_attempts = 3;
    const MaintenanceWindow* window = nullptr;  // none: always open
    std::chrono::seconds reboot_timeout{600};  // after the reboot hook returned, without a drain
};

struct Situation {
    const crd::NodeInstance* object = nullptr;  // none: the object does not exist
    const WorkRecord* record = nullptr;
    std::span<const crd::NodeOS> nodeoss;
    std::chrono::sys_seconds now{};
    std::string node_version;  // what the node runs, as last read
    std::optional<std::chrono::sys_seconds> retry_not_before;
    std::string boot_id;  // the kernel's boot ID now; empty when it cannot be read
};

namespace action {
struct Register {};                    // create the object idle at the node's version
struct Rest {};                        // nothing to do until something changes
struct SetIdleVersion {};              // an idle object that names another version than the node runs
struct Forget { bool uncordon; };      // the record belongs to no current mark
struct Hold {};                        // a failed node keeps its mark; nothing to do
struct Release { std::string reason; };
struct WaitForRetry { std::chrono::sys_seconds until; };
struct BeginAttempt {};
struct ReportDone {};                  // idle at V, through one guarded patch
struct WaitForWindow { std::chrono::sys_seconds opens; };
struct WaitForNodeOS { std::string phase; };
struct Download { crd::NodeOS nodeos; };
struct Install {};
struct Cordon {};
struct Drain {};
struct Stage {};                // record "staged V" with the kernel's boot ID
struct Reboot {};               // staged, and the boot ID says the reboot has not happened: run the hook
struct WaitReboot { std::chrono::sys_seconds until; };  // the hook returned; no Node to wait for
struct WaitReady {};
struct Uncordon {};
struct CheckBoot {};
}  // namespace action

using Action = std::variant<action::Register, action::Rest, action::SetIdleVersion, action::Forget, action::Hold,
                            action::Release, action::WaitForRetry, action::BeginAttempt, action::ReportDone,
                            action::WaitForWindow, action::WaitForNodeOS, action::Download, action::Install,
                            action::Cordon, action::Drain, action::Stage, action::Reboot, action::WaitReboot,
                            action::WaitReady, action::Uncordon, action::CheckBoot>;

Action next_action(const Situation& situation, const StepConfig& config);

// Whether the kernel has booted since "staged V" was recorded. A boot ID that could not be read
// then or now cannot tell, and counts as a reboot: the boot check decides.
bool rebooted_since_staged(const WorkRecord& record, std::string_view boot_id_now);

// Whether the record is about the object's current mark: the same object, operation, version and
// attempt. A new mark of the same kind and version shows in the upcount, which the operator sets
// back to 0 when it marks.
bool record_belongs_to(const WorkRecord& record, const crd::NodeInstance& object);

// The operation a mark stands for: "update" for "updating", "rollback" for "rollback"; empty for
// any other word.
std::string operation_of(std::string_view mark);

// What to do after a failed attempt of the mark whose upcount is `upcount`.
struct FailureOutcome {
    int upcount = 0;     // to be written
    bool held = false;   // the last attempt: the node keeps its mark and the agent stops
    std::string phase;
    std::chrono::milliseconds delay{0};  // before the next attempt
};
// `retryable` false: the NodeOS cannot work, so the node fails at once.
FailureOutcome after_failed_attempt(int upcount, bool retryable, std::string_view reason, int max_attempts,
                                    std::chrono::milliseconds retry_delay);

}  // namespace agent
