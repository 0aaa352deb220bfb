#include "work_steps.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "phase_text.hpp"

namespace agent {
namespace {

bool is_mark(std::string_view word) { return word == crd::state_updating || word == crd::state_rollback; }

// Why a node is held failed, or none when it is not.
std::optional<std::string> held_reason(const crd::NodeInstance& object, const WorkRecord* record, int max_attempts) {
    if (record != nullptr) {
        if (record->step == Step::Failed) return record->failure;
        return std::nullopt;
    }
    // Without a record (a state folder lost, or a restart between counting the last attempt and
    // recording the failure) the object still tells; a fresh mark has upcount 0.
    const std::string phase = object.status && object.status->phase ? *object.status->phase : "";
    if (object.spec.upcount > 0 && phase.starts_with(phase::failed_prefix)) {
        return phase.substr(phase::failed_prefix.size());
    }
    if (object.spec.upcount >= max_attempts) {
        return fmt::format("{} failed attempt(s), as many as --max-attempts allows", object.spec.upcount);
    }
    return std::nullopt;
}

Action held_node(const crd::NodeInstance& object, const std::string& reason, std::span<const crd::NodeOS> nodeoss) {
    const std::string other = object.spec.status == crd::state_updating ? "rollback" : "update";
    for (const crd::NodeOS& nodeos : nodeoss) {
        if (nodeos.spec.opstype != other) continue;
        return action::Release{fmt::format("{} NodeOS {} appeared while the node was held after: {}", other,
                                           crd::object_name(nodeos.metadata), reason)};
    }
    return action::Hold{};
}

// Whether the first step that disturbs the node's workloads has begun; from then on the sequence
// runs to its end whatever the window says, so a node is never left cordoned or half-staged.
bool disruption_begun(Step step, const StepConfig& config) {
    return !(step == Step::Started || step == Step::Downloaded || (step == Step::Installed && config.reboot_hook));
}

Action find_image(const crd::NodeInstance& object, std::span<const crd::NodeOS> nodeoss) {
    const std::string opstype = operation_of(object.spec.status);
    std::vector<const crd::NodeOS*> matches;
    for (const crd::NodeOS& nodeos : nodeoss) {
        if (nodeos.spec.opstype == opstype && nodeos.spec.osversion == object.spec.upversion) matches.push_back(&nodeos);
    }
    if (matches.size() == 1) return action::Download{*matches.front()};
    if (matches.empty()) return action::WaitForNodeOS{phase::waiting_for_no_nodeos(opstype, object.spec.upversion)};
    std::vector<std::string> names;
    for (const crd::NodeOS* nodeos : matches) names.push_back(crd::object_name(nodeos->metadata));
    std::sort(names.begin(), names.end());
    return action::WaitForNodeOS{
        phase::waiting_for_many_nodeos(matches.size(), opstype, object.spec.upversion, names)};
}

// After "staged V" with a reboot hook: run the hook until the boot ID changes; once it returned,
// wait for the reboot (for the Node to be Ready again when draining, else for the boot ID).
Action after_staged(const WorkRecord& record, const Situation& situation, const StepConfig& config) {
    if (rebooted_since_staged(record, situation.boot_id)) {
        return config.drain ? Action(action::WaitReady{}) : Action(action::CheckBoot{});
    }
    if (record.step == Step::Staged) return action::Reboot{};
    if (config.drain) return action::WaitReady{};
    return action::WaitReboot{std::chrono::sys_seconds(std::chrono::seconds(record.reboot_asked_at)) + config.reboot_timeout};
}

// The step after the record's step in the sequence the configuration gives.
Action step_after(const WorkRecord& record, const Situation& situation, const StepConfig& config) {
    switch (record.step) {
    case Step::Downloaded:
        if (!config.reboot_hook && config.drain) return action::Cordon{};
        return action::Install{};
    case Step::Installed:
        if (config.drain) return config.reboot_hook ? Action(action::Cordon{}) : Action(action::Uncordon{});
        return action::Stage{};
    case Step::Cordoned:
        return action::Drain{};
    case Step::Drained:
        return config.reboot_hook ? Action(action::Stage{}) : Action(action::Install{});
    case Step::Staged:
    case Step::RebootAsked:
        if (!config.reboot_hook) return action::CheckBoot{};
        return after_staged(record, situation, config);
    case Step::Ready:
        return action::Uncordon{};
    case Step::Uncordoned:
        return config.reboot_hook ? Action(action::CheckBoot{}) : Action(action::Stage{});
    case Step::Checked:
        return action::ReportDone{};
    case Step::Started:
    case Step::Failed:
        break;
    }
    return action::Rest{};
}

Action work_on(const Situation& situation, const WorkRecord& record, const StepConfig& config) {
    const crd::NodeInstance& object = *situation.object;
    // Already at V: the boot check (the health hook) still decides, so that a node that reached V
    // in a failed attempt is not reported done unhealthy by the next one.
    if (record.step == Step::Started && situation.node_version == object.spec.upversion) return action::CheckBoot{};
    if (config.window != nullptr && !disruption_begun(record.step, config) &&
        !is_open(*config.window, situation.now)) {
        return action::WaitForWindow{next_open(*config.window, situation.now)};
    }
    if (record.step == Step::Started) return find_image(object, situation.nodeoss);
    return step_after(record, situation, config);
}

}  // namespace

bool rebooted_since_staged(const WorkRecord& record, std::string_view boot_id_now) {
    if (record.kernel_boot_id.empty() || boot_id_now.empty()) return true;
    return record.kernel_boot_id != boot_id_now;
}

bool record_belongs_to(const WorkRecord& record, const crd::NodeInstance& object) {
    if (!is_mark(object.spec.status)) return false;
    if (record.uid != object.metadata.uid.value_or("") || record.operation != object.spec.status ||
        record.version != object.spec.upversion) {
        return false;
    }
    if (record.step == Step::Failed) return object.spec.upcount >= record.attempt;
    return object.spec.upcount == record.attempt;
}

std::string operation_of(std::string_view mark) {
    if (mark == crd::state_updating) return "update";
    if (mark == crd::state_rollback) return "rollback";
    return "";
}

Action next_action(const Situation& situation, const StepConfig& config) {
    if (situation.object == nullptr) return action::Register{};
    const crd::NodeInstance& object = *situation.object;
    const WorkRecord* record = situation.record;
    if (record != nullptr && !record_belongs_to(*record, object)) return action::Forget{record->cordoned_by_us};
    if (!is_mark(object.spec.status)) {
        if (object.spec.status == crd::state_idle && !situation.node_version.empty() &&
            object.spec.version != situation.node_version) {
            return action::SetIdleVersion{};
        }
        return action::Rest{};
    }
    if (const auto reason = held_reason(object, record, config.max_attempts)) return held_node(object, *reason, situation.nodeoss);
    if (record == nullptr) {
        if (situation.retry_not_before && situation.now < *situation.retry_not_before) {
            return action::WaitForRetry{*situation.retry_not_before};
        }
        return action::BeginAttempt{};
    }
    return work_on(situation, *record, config);
}

FailureOutcome after_failed_attempt(int upcount, bool retryable, std::string_view reason, int max_attempts,
                                    std::chrono::milliseconds retry_delay) {
    FailureOutcome outcome;
    outcome.upcount = upcount + 1;
    outcome.held = !retryable || outcome.upcount >= max_attempts;
    if (outcome.held) {
        outcome.phase = phase::failed(reason);
        return outcome;
    }
    outcome.phase = phase::retrying(outcome.upcount + 1, max_attempts, reason);
    // Doubling per failed attempt; the shift is bounded so that no count overflows.
    outcome.delay = retry_delay * (std::int64_t{1} << std::clamp(upcount, 0, 20));
    return outcome;
}

}  // namespace agent
