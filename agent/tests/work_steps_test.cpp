/*
 * Checks the agent's decisions without a cluster or a running clock: next_action() gets a
 * situation and a config and returns one action, and after_failed_attempt() turns a failure into a
 * new count, phase and pause. Each test is a table of named rows, and the small builders at the
 * top make the objects and records for the first two. describe() turns the returned action into
 * text, so a row compares one string that carries the details that matter, such as a time or the
 * name of the chosen NodeOS. The builders share one uid, so a record fits its object unless a row
 * breaks the match on purpose.
 */
#include "work_steps.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

namespace agent {
namespace {

using namespace std::chrono;

// The fixed "now" of the tables. The weekday matters as much as the hour: one window below is
// closed at this moment and the other open.
const sys_seconds saturday_noon = sys_days(year(2026) / December / 19) + hours(12);

// The target version comes before the current one in the parameters, so node("updating", "2.0") is
// a node at 1.0 marked for 2.0. Without a phase the object has no status at all, which differs
// from an empty phase.
crd::NodeInstance node(std::string status, std::string upversion, std::string version = "1.0", int upcount = 0,
                       std::optional<std::string> phase = std::nullopt) {
    crd::NodeInstance object;
    object.metadata.name = "node-1";
    object.metadata.uid = "uid-1";
    object.spec = {"node-1", std::move(status), std::move(upversion), std::move(version), upcount};
    if (phase) object.status = crd::NodeInstanceStatus{std::move(phase)};
    return object;
}

crd::NodeOS nodeos(std::string name, std::string opstype, std::string osversion) {
    crd::NodeOS object;
    object.metadata.name = std::move(name);
    object.spec.opstype = std::move(opstype);
    object.spec.osversion = std::move(osversion);
    return object;
}

// The uid, operation, version and attempt are what the rows set against the object's own values to
// see whether the record still belongs to it. By default it fits node("updating", "2.0") with
// upcount 0. A failed step also gets a failure text, which the "Release" rows expect to find again
// in the reason.
WorkRecord record(Step step, int attempt = 0, std::string operation = "updating", bool cordoned = false) {
    WorkRecord kept;
    kept.uid = "uid-1";
    kept.operation = std::move(operation);
    kept.version = "2.0";
    kept.attempt = attempt;
    kept.step = step;
    kept.cordoned_by_us = cordoned;
    if (step == Step::Failed) kept.failure = "installer exited with status 1";
    return kept;
}

// One line per action, so that a row states what it expects in words.
std::string describe(const Action& chosen) {
    // std::visit needs a call for each alternative of Action, so a new kind of action does not
    // compile here until it has its text.
    struct Describe {
        std::string operator()(const action::Register&) const { return "Register"; }
        std::string operator()(const action::Rest&) const { return "Rest"; }
        std::string operator()(const action::SetIdleVersion&) const { return "SetIdleVersion"; }
        std::string operator()(const action::Forget& a) const { return a.uncordon ? "Forget, uncordon" : "Forget"; }
        std::string operator()(const action::Hold&) const { return "Hold"; }
        std::string operator()(const action::Release& a) const { return "Release: " + a.reason; }
        std::string operator()(const action::WaitForRetry& a) const { return "WaitForRetry until " + utc_text(a.until); }
        std::string operator()(const action::BeginAttempt&) const { return "BeginAttempt"; }
        std::string operator()(const action::ReportDone&) const { return "ReportDone"; }
        std::string operator()(const action::WaitForWindow& a) const { return "WaitForWindow until " + utc_text(a.opens); }
        // Returns the phase itself, so the rows check the full text that tells why the node waits,
        // including the order of the names when several NodeOS match.
        std::string operator()(const action::WaitForNodeOS& a) const { return a.phase; }
        std::string operator()(const action::Download& a) const { return "Download " + *a.nodeos.metadata.name; }
        std::string operator()(const action::Install&) const { return "Install"; }
        std::string operator()(const action::Cordon&) const { return "Cordon"; }
        std::string operator()(const action::Drain&) const { return "Drain"; }
        std::string operator()(const action::Stage&) const { return "Stage"; }
        std::string operator()(const action::Reboot&) const { return "Reboot"; }
        std::string operator()(const action::WaitReboot& a) const { return "WaitReboot until " + utc_text(a.until); }
        std::string operator()(const action::WaitReady&) const { return "WaitReady"; }
        std::string operator()(const action::Uncordon&) const { return "Uncordon"; }
        std::string operator()(const action::CheckBoot&) const { return "CheckBoot"; }
    };
    return std::visit(Describe{}, chosen);
}

// At the fixed noon this window is closed: the opening of Friday 22:00 ended on Saturday at 04:00,
// and the next is Monday 22:00, which gives the 2026-12-21T22:00:00Z of the waiting rows.
MaintenanceWindow weekday_nights() { return *parse_window("Mon-Fri 22:00-04:00", "/usr/share/zoneinfo"); }
MaintenanceWindow saturday_midday() { return *parse_window("Sat 11:00-13:00", "/usr/share/zoneinfo"); }

// Covers which input wins when several apply. All rows run with a reboot hook, drain and three
// attempts, so they differ only in the object, the record, the NodeOS list, the window, the node's
// version and the retry time.
TEST(WorkSteps, decides_from_the_object_the_record_and_the_nodeos_objects) {
    const MaintenanceWindow closed = weekday_nights();
    const MaintenanceWindow open = saturday_midday();
    const std::vector<crd::NodeOS> update_to_2{nodeos("web", "update", "2.0")};
    struct Row {
        const char* name;
        // None stands for an object that does not exist yet, and reaches next_action() as a null
        // pointer.
        std::optional<crd::NodeInstance> object;
        // None means nothing is recorded, as before an attempt begins or when the record was lost;
        // the object's upcount and phase then have to decide between a new attempt and a hold.
        std::optional<WorkRecord> kept;
        std::vector<crd::NodeOS> nodeoss;
        std::string expected;
        // Null means no window limits the work. The closed window stops the steps Started and
        // Downloaded, but not Cordoned: once the node is cordoned, the drain goes on.
        const MaintenanceWindow* window = nullptr;
        // What the node runs now, as opposed to the version its object names. Empty means not read
        // yet, and an idle object is then left alone. The rollback row sets 2.0 because its target
        // is 1.0, and with the default the node would already be there and get only the check.
        std::string node_version = "1.0";
        // The earliest time of the next attempt. The bound is inclusive: noon plus 30 seconds
        // still waits, while noon itself begins the attempt.
        std::optional<sys_seconds> retry_not_before = std::nullopt;
    };
    // Several rows turn on the record's attempt against the object's upcount. Attempt 1 with
    // upcount 0 is a new mark and with upcount 2 an attempt already counted, so both forget the
    // record; attempt 3 with upcount 3 is a held node. Without a record, upcount 3 of 3 holds, and
    // a "Failed: " phase counts as a hold at upcount 1 but not at 0, where it is left from an
    // earlier mark. A held node is released only by a NodeOS of the opposite operation.
    const std::vector<Row> rows{
        {"no object yet", std::nullopt, std::nullopt, {}, "Register"},
        {"idle and up to date", node("idle", "1.0"), std::nullopt, update_to_2, "Rest"},
        {"idle naming another version", node("idle", "1.0", "0.9"), std::nullopt, {}, "SetIdleVersion"},
        {"idle, version not read yet", node("idle", "1.0", "0.9"), std::nullopt, {}, "Rest", nullptr, ""},
        {"a word nobody counts", node("paused", "2.0"), std::nullopt, update_to_2, "Rest"},
        {"set idle by an administrator while cordoned", node("idle", "2.0"), record(Step::Drained, 0, "updating", true),
         update_to_2, "Forget, uncordon"},
        {"marked for another version", node("updating", "3.0"), record(Step::Downloaded), update_to_2, "Forget"},
        {"marked anew: the upcount went back", node("updating", "2.0"), record(Step::Installed, 1), update_to_2, "Forget"},
        {"the attempt was counted before a restart", node("updating", "2.0", "1.0", 2), record(Step::Installed, 1),
         update_to_2, "Forget"},
        {"another object of the same name", [] { auto o = node("updating", "2.0"); o.metadata.uid = "uid-2"; return o; }(),
         record(Step::Downloaded), update_to_2, "Forget"},
        {"marked, backing off", node("updating", "2.0", "1.0", 1), std::nullopt, update_to_2,
         "WaitForRetry until 2026-12-19T12:00:30Z", nullptr, "1.0", saturday_noon + seconds(30)},
        {"marked, back-off over", node("updating", "2.0", "1.0", 1), std::nullopt, update_to_2, "BeginAttempt", nullptr,
         "1.0", saturday_noon},
        {"marked", node("updating", "2.0"), std::nullopt, update_to_2, "BeginAttempt"},
        {"already at the target: only the check", node("updating", "2.0"), record(Step::Started), update_to_2, "CheckBoot",
         &closed, "2.0"},
        {"outside the window", node("updating", "2.0"), record(Step::Started), update_to_2,
         "WaitForWindow until 2026-12-21T22:00:00Z", &closed},
        {"inside the window", node("updating", "2.0"), record(Step::Started), update_to_2, "Download web", &open},
        {"no NodeOS for the version", node("updating", "3.0"), [] { auto r = record(Step::Started); r.version = "3.0"; return r; }(),
         update_to_2, "Waiting: no NodeOS with opstype update and osversion 3.0"},
        {"only a NodeOS of the other operation", node("rollback", "2.0"), record(Step::Started, 0, "rollback"), update_to_2,
         "Waiting: no NodeOS with opstype rollback and osversion 2.0"},
        {"two NodeOS match", node("updating", "2.0"), record(Step::Started),
         {nodeos("web-b", "update", "2.0"), nodeos("web-a", "update", "2.0"), nodeos("rb", "rollback", "2.0")},
         "Waiting: 2 NodeOS match opstype update and osversion 2.0 (web-a, web-b)"},
        {"a rollback takes the rollback NodeOS", node("rollback", "1.0"),
         [] { auto r = record(Step::Started, 0, "rollback"); r.version = "1.0"; return r; }(),
         {nodeos("up", "update", "1.0"), nodeos("down", "rollback", "1.0")}, "Download down", nullptr, "2.0"},
        {"the window closes before the disruption", node("updating", "2.0"), record(Step::Downloaded), update_to_2,
         "WaitForWindow until 2026-12-21T22:00:00Z", &closed},
        {"the window does not stop a begun drain", node("updating", "2.0"), record(Step::Cordoned), update_to_2, "Drain",
         &closed},
        {"held after its last attempt", node("updating", "2.0", "1.0", 3), record(Step::Failed, 3), update_to_2, "Hold"},
        {"held when a rollback appears", node("updating", "2.0", "1.0", 3), record(Step::Failed, 3),
         {nodeos("web", "update", "2.0"), nodeos("back", "rollback", "1.0")},
         "Release: rollback NodeOS back appeared while the node was held after: installer exited with status 1"},
        {"a held rollback meets an update", node("rollback", "2.0", "3.0", 3), record(Step::Failed, 3, "rollback"),
         update_to_2, "Release: update NodeOS web appeared while the node was held after: installer exited with status 1"},
        {"held, the record lost", node("updating", "2.0", "1.0", 1, "Failed: NodeOS web: checksum: bad"), std::nullopt,
         {nodeos("back", "rollback", "1.0")},
         "Release: rollback NodeOS back appeared while the node was held after: NodeOS web: checksum: bad"},
        {"the last attempt counted, its failure not yet recorded", node("updating", "2.0", "1.0", 3, "Checking 2.0"),
         std::nullopt, update_to_2, "Hold"},
        {"an old failure phase on a new mark", node("updating", "2.0", "1.0", 0, "Failed: old"), std::nullopt, update_to_2,
         "BeginAttempt"},
        {"a held node marked anew", node("updating", "2.0", "1.0", 0), record(Step::Failed, 3), update_to_2, "Forget"},
    };
    for (const Row& row : rows) {
        // Adds the row's name to a failure message; EXPECT_EQ lets the remaining rows run after a
        // mismatch.
        SCOPED_TRACE(row.name);
        Situation situation;
        // The situation takes pointers into the row, which outlives the call.
        situation.object = row.object ? &*row.object : nullptr;
        situation.record = row.kept ? &*row.kept : nullptr;
        situation.nodeoss = row.nodeoss;
        situation.now = saturday_noon;
        situation.node_version = row.node_version;
        situation.retry_not_before = row.retry_not_before;
        // In order: reboot hook, drain, the most attempts, the window, and how long a requested
        // reboot may take.
        const StepConfig config{true, true, 3, row.window, minutes(10)};
        EXPECT_EQ(describe(next_action(situation, config)), row.expected);
    }
}

// The order of the steps for each kind of node: after each recorded step, the next action. After
// "staged", the kernel's boot ID tells whether the reboot has happened: "boot-1" is the boot the
// step was recorded in, "boot-2" a later one, "" a boot ID that could not be read.
TEST(WorkSteps, orders_the_steps_by_reboot_hook_and_drain) {
    // One point of a walk: the step last recorded, the boot ID read now, and the action that must
    // follow. A step may occur twice in a walk with different boot IDs.
    struct Stop {
        Step step;
        std::string boot_now;
        std::string expected;
    };
    struct Row {
        const char* name;
        bool reboot;
        bool drain;
        std::vector<Stop> walk;
    };
    // With a reboot hook the install comes before the cordon, so the node is drained only for the
    // reboot; without one the drain comes before the install. Staged under "boot-2" must not ask
    // for another reboot, and neither must an unreadable boot ID, which goes on to the check.
    // After RebootAsked in the same boot, a draining node waits to be ready, and one without drain
    // waits until a deadline.
    const std::vector<Row> rows{
        {"reboot hook and drain: install to the standby slot first, drain right before the reboot", true, true,
         {{Step::Downloaded, "boot-1", "Install"}, {Step::Installed, "boot-1", "Cordon"},
          {Step::Cordoned, "boot-1", "Drain"}, {Step::Drained, "boot-1", "Stage"},
          {Step::Staged, "boot-1", "Reboot"}, {Step::RebootAsked, "boot-1", "WaitReady"},
          {Step::Staged, "boot-2", "WaitReady"}, {Step::Ready, "boot-2", "Uncordon"},
          {Step::Uncordoned, "boot-2", "CheckBoot"}, {Step::Checked, "boot-2", "ReportDone"}}},
        {"no reboot hook: drain, install, uncordon, check", false, true,
         {{Step::Downloaded, "boot-1", "Cordon"}, {Step::Cordoned, "boot-1", "Drain"}, {Step::Drained, "boot-1", "Install"},
          {Step::Installed, "boot-1", "Uncordon"}, {Step::Uncordoned, "boot-1", "Stage"},
          {Step::Staged, "boot-1", "CheckBoot"}, {Step::Checked, "boot-1", "ReportDone"}}},
        {"reboot hook without drain: the boot ID decides", true, false,
         {{Step::Downloaded, "boot-1", "Install"}, {Step::Installed, "boot-1", "Stage"},
          {Step::Staged, "boot-1", "Reboot"}, {Step::RebootAsked, "boot-1", "WaitReboot until 2026-12-19T12:10:00Z"},
          {Step::RebootAsked, "boot-2", "CheckBoot"}, {Step::Staged, "boot-2", "CheckBoot"},
          {Step::Staged, "", "CheckBoot"}}},
        {"neither", false, false,
         {{Step::Downloaded, "boot-1", "Install"}, {Step::Installed, "boot-1", "Stage"},
          {Step::Staged, "boot-1", "CheckBoot"}}},
    };
    // Upcount 0 equals the attempt of the records below, so none of them is forgotten and only the
    // step, the boot ID and the config decide.
    const crd::NodeInstance object = node("updating", "2.0");
    const std::vector<crd::NodeOS> nodeoss{nodeos("web", "update", "2.0")};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const Stop& stop : row.walk) {
            SCOPED_TRACE(std::string(step_name(stop.step)) + " in " + stop.boot_now);
            WorkRecord kept = record(stop.step);
            kept.kernel_boot_id = "boot-1";
            // Kept as seconds since the epoch. With the ten minutes of the config, a request at
            // 12:00 gives the deadline 12:10:00Z that the row without drain expects.
            kept.reboot_asked_at = saturday_noon.time_since_epoch().count();
            // The node stays at version 1.0 throughout, below the target 2.0; otherwise the
            // shortcut for a node already at its target could hide the order of the steps.
            Situation situation{&object, &kept, nodeoss, saturday_noon, "1.0", std::nullopt, stop.boot_now};
            // No window here, so no step can turn into a wait for one.
            const StepConfig config{row.reboot, row.drain, 3, nullptr, minutes(10)};
            EXPECT_EQ(describe(next_action(situation, config)), stop.expected);
        }
    }
}

TEST(WorkSteps, a_failed_attempt_counts_and_doubles_the_pause_until_the_last_holds_the_node) {
    using namespace std::chrono_literals;
    struct Row {
        const char* name;
        // The count before this failure; the expected outcome holds the count after it.
        int upcount;
        bool retryable;
        int max_attempts;
        FailureOutcome expected;
    };
    // The pause starts at the 30 seconds passed in and doubles: 30s after the first failure, 60s
    // after the second. The phase names the attempt to come, so upcount 0 gives "attempt 2 of 3".
    // A failure that cannot be retried holds the node at once, though its count is only 1 of 3,
    // and a held node has no pause.
    const std::vector<Row> rows{
        {"first of three", 0, true, 3, {1, false, "Retrying (attempt 2 of 3): boom", 30s}},
        {"second of three", 1, true, 3, {2, false, "Retrying (attempt 3 of 3): boom", 60s}},
        {"last of three", 2, true, 3, {3, true, "Failed: boom", 0s}},
        {"the only one", 0, true, 1, {1, true, "Failed: boom", 0s}},
        {"a NodeOS that cannot work", 0, false, 3, {1, true, "Failed: boom", 0s}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FailureOutcome outcome = after_failed_attempt(row.upcount, row.retryable, "boom", row.max_attempts, 30s);
        // Compared field by field, so a mismatch shows which part of the outcome is wrong.
        EXPECT_EQ(outcome.upcount, row.expected.upcount);
        EXPECT_EQ(outcome.held, row.expected.held);
        EXPECT_EQ(outcome.phase, row.expected.phase);
        EXPECT_EQ(outcome.delay, row.expected.delay);
    }
}

}  // namespace
}  // namespace agent
