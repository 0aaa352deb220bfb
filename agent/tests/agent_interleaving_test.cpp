// The agent keeps its word whatever happens while a long step of its work runs. Each row holds one
// step of a node marked "updating" to 2.0 (the download, the drain, the installer, the wait for a
// queued reboot, the boot check, the health hook), changes the world while it runs (the mark taken
// back to idle, turned to the other operation, moved to another version, the object deleted, the
// API server out of reach for 20 s, the agent killed with -9), lets the step go on, and checks the
// one end state the row must reach: from the server's history (no write of the old mark after the
// change), the node's files (what was installed, what it runs) and its Node (no cordon left). The
// rows run at once, each in a namespace of its own; there is no operator: the test marks.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "download_testing/artefact_server.hpp"
#include "download_testing/test_pki.hpp"
#include "support/simulated_node.hpp"
#include "support/tcp_relay.hpp"

namespace agent_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class LongStep { Download, Drain, Installer, RebootWait, BootCheck, Health };
enum class Interference { Idle, OtherOperation, NewVersion, Deleted, Outage, Kill };

struct StepCase {
    LongStep step;
    std::string name;
    std::string hook;  // the hook held while the step runs; empty: the step is held another way
    // Whether the installer of 2.0 has run (or runs) by the time the step ends: the one install
    // of the old mark that a row may show.
    bool installs_old;
    // The version the other operation goes to: one the node does not run when its mark comes, so
    // that carrying it out takes an install.
    std::string other_version;
};

const std::vector<StepCase> step_cases{
    {LongStep::Download, "download", "", false, "0.9"},
    {LongStep::Drain, "drain", "", false, "0.9"},
    {LongStep::Installer, "installer", "install", true, "1.0"},
    {LongStep::RebootWait, "reboot-wait", "reboot", true, "0.9"},
    {LongStep::BootCheck, "boot-check", "version", true, "1.0"},
    {LongStep::Health, "health", "health", true, "1.0"},
};

const std::vector<std::pair<Interference, std::string>> interference_cases{
    {Interference::Idle, "idle"},
    {Interference::OtherOperation, "other-op"},
    {Interference::NewVersion, "new-version"},
    {Interference::Deleted, "deleted"},
    {Interference::Outage, "outage"},
    {Interference::Kill, "kill"},
};

constexpr auto outage = 20s;
// Between the change and the release: long enough for the agent's watch to bring the change, so
// that a write of the old mark is not merely refused as stale, but shows whether the agent made it.
constexpr auto change_seen = 500ms;
constexpr std::uint64_t download_held_after = 64 << 10;

// The one end state a row must reach.
struct EndState {
    std::string version;    // idle at this version, which the node runs; empty: at whatever it runs
    std::string operation;  // the new mark's ("update", "rollback"), whose install must be on record
    std::size_t old_installs;      // runs of the installer of the 2.0 update
    std::size_t old_installs_max;  // more only for the documented re-run of a killed installer
    bool old_mark_gone;            // no write of the old mark may follow the change
};

struct Row {
    const StepCase* step;
    Interference interference;
    std::string name;

    EndState end_state() const {
        const std::size_t old = step->installs_old ? 1 : 0;
        switch (interference) {
        case Interference::Idle:
        case Interference::Deleted:
            return {"", "", old, old, true};
        case Interference::OtherOperation:
            return {step->other_version, "rollback", old, old, true};
        case Interference::NewVersion:
            return {"3.0", "update", old, old, true};
        case Interference::Outage:
            return {"2.0", "", 1, 1, false};
        case Interference::Kill:
            return {"2.0", "", 1, step->step == LongStep::Installer ? 2u : 1u, false};
        }
        return {};
    }
};

// Where a row is on its way through the table.
enum class Stage { Registering, Marked, Changed, Rerunning, Released, Settled };

struct RowRun {
    Row row;
    std::unique_ptr<TcpRelay> api_relay = {};    // the agent's way to the API server (outage rows)
    std::unique_ptr<TcpRelay> image_relay = {};  // the agent's way to the image (download rows)
    std::unique_ptr<SimulatedNode> node = {};
    Stage stage = Stage::Registering;
    Clock::time_point changed_at{};
    std::string change_version = {};             // resourceVersion of the changing write
    std::optional<pid_t> killed_hook = {};       // the hook's run a kill -9 left behind
    std::vector<std::string> findings = {};      // what went wrong on the way

    const std::string& ns() const { return row.name; }
};

struct SpecView {
    std::string status, version, upversion;
    std::int64_t upcount = 0;
};

SpecView spec_of(const std::string& object_json) {
    SpecView view;
    const boost::json::value object = boost::json::parse(object_json);
    const auto* spec = object.as_object().if_contains("spec");
    if (spec == nullptr || !spec->is_object()) return view;
    auto text = [&](const char* key) {
        const auto* value = spec->as_object().if_contains(key);
        return value && value->is_string() ? std::string(value->as_string()) : std::string();
    };
    view.status = text("status");
    view.version = text("version");
    view.upversion = text("upversion");
    if (const auto* upcount = spec->as_object().if_contains("upcount"); upcount && upcount->is_int64()) {
        view.upcount = upcount->as_int64();
    }
    return view;
}

std::string resource_version_of(const std::string& object_json) {
    return std::string(boost::json::parse(object_json).at("metadata").at("resourceVersion").as_string());
}

std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

std::string last_lines(const std::string& text, std::size_t count) {
    std::size_t start = text.size();
    // The line feed that ends the text does not count; each one before it starts a line.
    for (std::size_t lines = 0; lines < count && start > 1; ++lines) {
        const std::size_t feed = text.rfind('\n', start - 2);
        if (feed == std::string::npos) return text;
        start = feed + 1;
    }
    return text.substr(start);
}

bool process_alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    // A hook whose agent was killed is the child of whoever reaps orphans here; until then a zombie.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || text.size() < close + 3 || text[close + 2] != 'Z';
}

class AgentInterleaving : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = download::testing::ArtefactServer::start(server_options(pki.server));
        ASSERT_TRUE(started) << started.error();
        images_ = std::move(*started);
        images_->serve_bytes("/os-2.0.img", image_2);
        images_->serve_bytes("/os-3.0.img", image_3);
    }

    void TearDown() override {
        // No held hook outlives the test.
        for (RowRun& run : runs_) {
            for (const char* hook : {"install", "reboot", "version", "health"}) run.node->release(hook);
        }
    }

    ImageSource image(const std::string& path, const std::string& bytes, const TcpRelay* relay = nullptr) const {
        const std::string url = relay ? fmt::format("https://127.0.0.1:{}{}", relay->port(), path) : images_->url(path);
        return {url, sha256_hex(bytes), pki.ca.certificate};
    }

    void add_row(Row row) {
        RowRun run{std::move(row)};
        const std::string& ns = run.ns();
        NodeOptions options{ns, ns};
        options.extra_arguments = {"--drain-timeout", "90s", "--ready-timeout", "90s"};
        if (run.row.interference == Interference::Outage) {
            run.api_relay = std::make_unique<TcpRelay>(port_of(cluster.server_url()));
            options.kubeconfig = kubeconfig_through(cluster, run.api_relay->port(),
                                                    std::filesystem::path(cluster.work_dir()) / (ns + ".kubeconfig"));
        }
        switch (run.row.step->step) {
        case LongStep::Download:
            run.image_relay = std::make_unique<TcpRelay>(images_->port());
            run.image_relay->hold_after(download_held_after);
            break;
        case LongStep::Drain:
            options.drain = true;
            break;
        case LongStep::RebootWait:
            options.reboot_hook = true;
            options.reboot_queues = true;
            break;
        case LongStep::BootCheck:
            options.version_command = true;
            break;
        case LongStep::Health:
            options.health_body = "exit 0\n";
            break;
        case LongStep::Installer:
            break;
        }
        run.node = std::make_unique<SimulatedNode>(cluster, options);
        const std::string& hook = run.row.step->hook;
        if (!hook.empty()) run.node->hold(hook, run.row.step->step == LongStep::BootCheck ? "2.0" : "");
        if (run.row.step->step == LongStep::Drain) {
            // The pod stays until the test lifts its budget.
            add_running_pod(cluster, ns, "db-0", ns, "db");
            cluster.create("poddisruptionbudgets", ns,
                           R"({"apiVersion":"policy/v1","kind":"PodDisruptionBudget","metadata":{"name":"db"},)"
                           R"("spec":{"minAvailable":1,"selector":{"matchLabels":{"app":"db"}}}})");
        }
        cluster.create("nodeoss", ns, nodeos_json("update", "update", "2.0", 1, image("/os-2.0.img", image_2, run.image_relay.get())));
        run.node->start();
        runs_.push_back(std::move(run));
    }

    std::string mark(const std::string& ns, const std::string& status, const std::string& version) {
        const std::string patch = fmt::format(R"({{"spec":{{"status":"{}","upversion":"{}","upcount":0}}}})", status, version);
        return cluster.patch_merge("nodeinstances", ns, ns, patch);
    }

    bool step_runs(RowRun& run) {
        switch (run.row.step->step) {
        case LongStep::Download:
            return run.image_relay->held() > 0;
        case LongStep::Drain:
            return node_state(cluster, run.ns(), run.ns()).phase == "Draining";
        default:
            return run.node->held(run.row.step->hook).has_value();
        }
    }

    void release(RowRun& run) {
        switch (run.row.step->step) {
        case LongStep::Download:
            run.image_relay->release();
            break;
        case LongStep::Drain:
            cluster.remove("poddisruptionbudgets", run.ns(), "db");
            break;
        default:
            run.node->release(run.row.step->hook);
        }
        run.stage = Stage::Released;
    }

    void change(RowRun& run) {
        const std::string& ns = run.ns();
        run.changed_at = Clock::now();
        run.stage = Stage::Changed;
        switch (run.row.interference) {
        case Interference::Idle:
            run.change_version = resource_version_of(cluster.patch_merge("nodeinstances", ns, ns, R"({"spec":{"status":"idle"}})"));
            break;
        case Interference::OtherOperation:
            // As an administrator who turns back: the update's NodeOS goes, a rollback's comes.
            cluster.remove("nodeoss", ns, "update");
            cluster.create("nodeoss", ns, nodeos_json("rollback", "rollback", run.row.step->other_version, 1, {}));
            run.change_version = resource_version_of(mark(ns, "rollback", run.row.step->other_version));
            break;
        case Interference::NewVersion:
            cluster.apply("nodeoss", ns, nodeos_json("update", "update", "3.0", 1, image("/os-3.0.img", image_3)));
            run.change_version = resource_version_of(mark(ns, "updating", "3.0"));
            break;
        case Interference::Deleted:
            cluster.remove("nodeinstances", ns, ns);
            break;
        case Interference::Outage:
            // The step ends while the server is out of reach, so its writes meet the outage.
            run.api_relay->cut_for(outage);
            release(run);
            break;
        case Interference::Kill:
            run.killed_hook = run.row.step->hook.empty() ? std::nullopt : run.node->held(run.row.step->hook);
            run.node->kill();
            run.node->restart_if_ended();
            // A hook that queued a reboot has returned: only the reboot waits, and nothing runs again.
            if (run.killed_hook && run.row.step->step != LongStep::RebootWait) {
                run.stage = Stage::Rerunning;
            } else {
                release(run);
            }
            break;
        }
    }

    bool settled(RowRun& run) {
        const EndState end = run.row.end_state();
        const NodeState state = node_state(cluster, run.ns(), run.ns());
        const std::string runs = run.node->runs();
        if (!state.exists || state.status != "idle" || state.version != runs) return false;
        if (!end.version.empty() && runs != end.version) return false;
        if (std::filesystem::exists(run.node->state_dir() / "work.json")) return false;
        if (run.node->options().drain) {
            const NodeFacts facts = node_facts(cluster, run.ns());
            if (facts.unschedulable || facts.annotated) return false;
        }
        return true;
    }

    void advance(RowRun& run) {
        switch (run.stage) {
        case Stage::Registering: {
            const NodeState state = node_state(cluster, run.ns(), run.ns());
            if (state.exists && state.status == "idle" && state.version == "1.0") {
                mark(run.ns(), "updating", "2.0");
                run.stage = Stage::Marked;
            }
            break;
        }
        case Stage::Marked:
            if (step_runs(run)) change(run);
            break;
        case Stage::Changed:
            if (Clock::now() - run.changed_at >= change_seen) release(run);
            break;
        case Stage::Rerunning: {
            // The restarted agent runs the killed hook again; the run it left behind must be gone.
            const auto rerun = run.node->held(run.row.step->hook);
            if (!rerun || rerun == run.killed_hook) break;
            if (run.row.step->step != LongStep::BootCheck && process_alive(*run.killed_hook)) {
                run.findings.push_back(fmt::format("the {} hook killed with its agent (PID {}) still runs beside its re-run",
                                                   run.row.step->hook, *run.killed_hook));
            }
            release(run);
            break;
        }
        case Stage::Released:
            if (settled(run)) run.stage = Stage::Settled;
            break;
        case Stage::Settled:
            break;
        }
    }

    // The stored changes of the row's object after the change that write for the old mark: an
    // upcount raised, a state word other than the new mark's finish, a version of 2.0 the node
    // never ran.
    std::vector<std::string> old_mark_writes(const RowRun& run, const std::vector<testcluster::HistoryEntry>& history) {
        const EndState end = run.row.end_state();
        std::vector<std::string> found;
        bool after = false;
        std::optional<SpecView> previous;
        for (const auto& entry : history) {
            if (entry.resource != "nodeinstances" || entry.namespace_name != run.ns() || entry.name != run.ns()) continue;
            const SpecView spec = spec_of(entry.object_json);
            if (!after) {
                after = run.row.interference == Interference::Deleted ? entry.type == "DELETED"
                                                                      : entry.resource_version == run.change_version;
                if (after && entry.type != "DELETED") previous = spec;
                continue;
            }
            const std::string what = fmt::format("{} at {}: {} {} upcount {}", entry.type, entry.resource_version,
                                                 spec.status, spec.version, spec.upcount);
            if (entry.type == "DELETED") {
                previous.reset();
                continue;
            }
            if (entry.type == "ADDED" && spec.status != "idle") found.push_back("registered marked: " + what);
            if (previous && spec.upcount > previous->upcount) found.push_back("upcount raised: " + what);
            if (previous && spec.status != previous->status && !(spec.status == "idle" && spec.version == end.version)) {
                found.push_back("state word written: " + what);
            }
            if (!run.row.step->installs_old && spec.version == "2.0") found.push_back("2.0 reported: " + what);
            previous = spec;
        }
        if (!after) found.push_back("the change is not in the history");
        return found;
    }

    void check(const RowRun& run, const std::vector<testcluster::HistoryEntry>& history) {
        SCOPED_TRACE(run.row.name);
        const EndState end = run.row.end_state();
        const NodeState state = node_state(cluster, run.ns(), run.ns());
        const std::string log = "agent log (last lines):\n" + last_lines(run.node->log(), 40);
        EXPECT_TRUE(run.stage == Stage::Settled) << state.status << " " << state.version << " (runs " << run.node->runs()
                                             << ") upversion " << state.upversion << " upcount " << state.upcount
                                             << " \"" << state.phase << "\"\n"
                                             << log;
        EXPECT_EQ(state.upcount, 0) << log;
        std::size_t old_installs = 0, new_installs = 0;
        for (const std::string& line : run.node->installs()) {
            std::istringstream words(line);
            std::string operation, version, image_sum;
            words >> operation >> version >> image_sum;
            if (operation == "update" && version == "2.0") {
                ++old_installs;
            } else if (operation == end.operation && version == end.version) {
                ++new_installs;
                if (version == "3.0") {
                    EXPECT_EQ(image_sum, sha256_hex(image_3)) << "the new mark's image is installed";
                }
            } else {
                ADD_FAILURE() << "an install of no mark: " << line;
            }
        }
        EXPECT_GE(old_installs, end.old_installs) << log;
        EXPECT_LE(old_installs, end.old_installs_max) << "no second install of one attempt\n" << log;
        EXPECT_EQ(new_installs, end.operation.empty() ? 0u : 1u) << "the new mark's install is on record\n" << log;
        if (run.node->options().drain) {
            const NodeFacts facts = node_facts(cluster, run.ns());
            EXPECT_FALSE(facts.unschedulable || facts.annotated) << "no cordon left by the agent\n" << log;
        }
        if (end.old_mark_gone) {
            const auto writes = old_mark_writes(run, history);
            EXPECT_TRUE(writes.empty()) << fmt::format("{}", fmt::join(writes, "\n")) << "\n" << log;
        }
        for (const std::string& finding : run.findings) ADD_FAILURE() << finding;
        // An agent of a sanitizer build reports into its log, which no other check reads.
        const std::string whole_log = run.node->log();
        for (const char* report : {"Sanitizer", "runtime error:"}) {
            const auto at = whole_log.find(report);
            EXPECT_EQ(at, std::string::npos) << whole_log.substr(at == std::string::npos ? 0 : at, 2000);
        }
    }

    const download::testing::TestPki& pki = download::testing::TestPki::shared();
    const std::string image_2 = image_bytes(1 << 20, 21);
    const std::string image_3 = image_bytes(256 << 10, 23);
    testcluster::TestCluster cluster = testcluster::TestCluster::start();
    std::unique_ptr<download::testing::ArtefactServer> images_;
    std::vector<RowRun> runs_;
};

TEST_F(AgentInterleaving, every_change_during_a_long_step_ends_in_the_one_state_it_must) {
    for (const StepCase& step : step_cases) {
        for (const auto& [interference, name] : interference_cases) add_row({&step, interference, step.name + "-" + name});
    }
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
        bool all_settled = true;
        for (RowRun& run : runs_) {
            // No row has the agent end by itself: the test plays every kill and every reboot.
            if (!run.node->running()) {
                run.findings.push_back(fmt::format("the agent ended with status {}:\n{}", run.node->last_exit().value_or(-1),
                                                   last_lines(run.node->log(), 10)));
            }
            run.node->restart_if_ended();
            advance(run);
            all_settled = all_settled && run.stage == Stage::Settled;
        }
        if (all_settled) break;
        std::this_thread::sleep_for(200ms);
    }
    const auto history = cluster.history();
    for (const RowRun& run : runs_) check(run, history);
}

}  // namespace
}  // namespace agent_test
