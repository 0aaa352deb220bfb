/*
 * Runs the operator and a fleet of node agents against a test cluster, round after round, and
 * reports whether the rollouts held up. run_chaos builds the cluster, the fleet and the workload,
 * then drives a Run: seed the NodeOS objects, wait for the agents to register, start the operator,
 * play the rounds, finish. A round sets new targets, waits until they are picked up, injects
 * faults for a while, clears them and waits for rest. Failures and counts gather in the Run's
 * report; finish adds the judgement of the recorded history, and summary turns the report into
 * text.
 */
#include "chaos_rollout.hpp"

#include "chaos_layout.hpp"
#include "chaos_objects.hpp"
#include "history_json.hpp"
#include "install_judge.hpp"
#include "node_outcome.hpp"
#include "testcluster/operator_process.hpp"
#include "testcluster/test_cluster.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include <sys/wait.h>

namespace chaos {

namespace json = boost::json;
using testcluster::TestCluster;
using Clock = std::chrono::steady_clock;

namespace {

// The workload has a namespace of its own, apart from the three that layout makes for the
// rollouts.
constexpr std::string_view apps_namespace = "chaos-apps";

// The sanitizer settings of the harness's own environment (ASAN_OPTIONS and its kin), so that a
// sanitizer build of the operator reports where the test run looks.
std::map<std::string, std::string> sanitizer_environment() {
    std::map<std::string, std::string> settings;
    // A variable that is not set is left out of the map, not passed on as empty text.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) settings.emplace(name, value);
    return settings;
}

// None while the operator runs; else how it ended ("exited with 1", "killed by signal 6").
std::optional<std::string> how_it_ended(testcluster::OperatorProcess& process) {
    // A wait of zero milliseconds makes this a poll. The result is a raw wait status, which the
    // macros below take apart.
    auto status = process.wait_for_exit(std::chrono::milliseconds(0));
    if (!status) return std::nullopt;
    if (WIFEXITED(*status)) return fmt::format("exited with {}", WEXITSTATUS(*status));
    return fmt::format("killed by signal {}", WTERMSIG(*status));
}

// The last `count` lines of the operator's standard output.
std::string last_lines(const testcluster::OperatorProcess& process, std::size_t count) {
    auto lines = process.stdout_lines();
    // The sizes are unsigned, so the comparison has to come before the subtraction: 5 lines with a
    // count of 20 would wrap round instead of giving 0. A huge count, as finish passes, gives the
    // whole log.
    const std::size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string text;
    for (std::size_t i = first; i < lines.size(); ++i) text += lines[i] + "\n";
    return text;
}

// Drives one operator through the rounds and collects what went wrong. The calls have an order:
// seed_nodeos, wait_for_registration, start_operator, then round with 1, 2, 3 and so on, and
// finish once the fleet has stopped.
class Run {
public:
    Run(const ChaosSettings& settings, TestCluster& cluster, const std::vector<Namespace>& spaces, NodeFleet& fleet,
        ImageShelf& images, int max_attempts)
        : settings_(settings), cluster_(cluster), spaces_(spaces), fleet_(fleet), images_(images),
          max_attempts_(max_attempts), drawer_(settings.seed) {}

    // Open to run_chaos, which adds the memory figures and the pod count itself and moves the
    // report out after finish.
    ChaosReport report;

    // Sets the targets of round 1, which is why round calls set_targets only from round 2 on. The
    // check namespace gets its one and only target here.
    void seed_nodeos() {
        for (const Namespace& space : spaces_)
            cluster_.create("nodeoss", space.name,
                            nodeos_json(space.opstype, target_of(space, 1), space.concurrent, image_for(space, 1)));
    }

    // The agents register their NodeInstance objects themselves.
    bool wait_for_registration() {
        // An empty namespace in the list request covers the whole cluster, so the count is
        // compared with the nodes of all three namespaces together.
        const auto expected = all_nodes(spaces_).size();
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            if (json::parse(cluster_.list("nodeinstances", "")).at("items").as_array().size() == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        report.failures.push_back("the agents did not register their NodeInstance objects within 60 s");
        return false;
    }

    // Until this has run operator_ is empty, which operator_alive takes as not running and
    // resident_kib answers with no value.
    void start_operator() {
        std::map<std::string, std::string> environment = sanitizer_environment();
        environment["KUBECONFIG"] = cluster_.kubeconfig_path();
        environment["HOME"] = cluster_.work_dir();
        environment["NO_COLOR"] = "1";
        operator_.emplace(settings_.operator_binary, environment, cluster_.work_dir());
    }

    // One round; false when the operator has ended (nothing more to judge of it).
    bool round(int number) {
        // Cleared first, so that any early return below leaves it false and finish judges the
        // history as one that did not end at rest.
        at_rest_ = false;
        const auto round_start = Clock::now();
        if (number > 1) {
            // Whether a node is held is judged against the target of the round before, so the
            // release comes before the new targets go out.
            release_held(number - 1);
            set_targets(number);
        }
        // A round that fails here injects no faults and does not raise report.rounds, but the run
        // goes on with the next round if the operator is alive.
        if (!started_on_target(number)) {
            report.failures.push_back(fmt::format("round {}: the operator did not start on the new targets within {} s",
                                                  number, pickup_limit.count()));
            return operator_alive();
        }
        const auto faults_end = Clock::now() + settings_.faults_per_round;
        // The first moment the rollouts were seen at rest, looked for once after each fault. If
        // that happens 20 s into the round while faults go on until 60 s, the round time is 20 s;
        // without such a moment it is the time at which the round settled.
        std::optional<Clock::time_point> at_rest_since;
        while (Clock::now() < faults_end && operator_alive()) {
            inject(drawer_.next());
            // The pause is cut to the time left. If the fault itself took longer than that, the
            // difference is negative and sleep_for returns at once.
            std::this_thread::sleep_for(std::min<Clock::duration>(drawer_.pause(), faults_end - Clock::now()));
            if (!at_rest_since && all_at_rest(number)) at_rest_since = Clock::now();
        }
        // The unused requests must be read while the rules still exist; after clearing, the faults
        // that nobody met would stay in the injected count.
        collect_unused();
        cluster_.clear_faults();
        if (!operator_alive()) return false;
        if (settled(number)) {
            at_rest_ = true;
            report.round_times.push_back(
                std::chrono::duration_cast<std::chrono::seconds>(at_rest_since.value_or(Clock::now()) - round_start));
            check_uncordoned(number);
        } else {
            report.failures.push_back(fmt::format(
                "round {}: not at rest {} s after the faults stopped: {}\nthe operator's last lines:\n{}",
                number, settings_.settle_limit.count(), describe_unsettled(number), last_lines(*operator_, 40)));
        }
        // Counts a round that ran to its end, settled or not.
        report.rounds = number;
        return operator_alive();
    }

    std::optional<std::size_t> resident_kib() { return operator_ ? operator_->resident_kib() : std::nullopt; }

    // Needs the cluster still up, for its history, and the agents stopped, so that the fleet's
    // counts and installs are final.
    void finish() {
        report.fleet = fleet_.counts();
        // inject does not count agent kills, so this figure comes from the fleet alone.
        report.injected[FaultKind::AgentKill] = report.fleet.kills;
        report.images = images_.counts();
        if (operator_) report.operator_log = last_lines(*operator_, std::numeric_limits<std::size_t>::max());
        const auto history = cluster_.history();
        // at_rest_ is that of the last round played, and tells the judge whether the history ends
        // with the rollouts at rest.
        report.verdict = judge_history(history, JudgeSettings{max_attempts_, at_rest_});
        const auto installs = fleet_.installs();
        report.installs = installs.size();
        for (std::string& violation : judge_installs(history, installs))
            report.verdict.violations.push_back(std::move(violation));
        // A living operator must have written nothing to standard error. One that has ended is
        // left out because operator_alive has already put that text in its failure; if the end is
        // first noticed here, this call records it.
        if (operator_ && operator_alive() && !operator_->stderr_text().empty())
            report.failures.push_back("the operator wrote to standard error:\n" + operator_->stderr_text());
        for (std::string& sanitizer_report : fleet_.sanitizer_reports())
            report.failures.push_back(std::move(sanitizer_report));
    }

private:
    // For an update namespace the call also publishes the image. It is made as an argument of the
    // create or patch call, so publish has returned before a NodeOS naming the image is sent. The
    // check namespace gets an empty source, like the rollback one.
    ImageSource image_for(const Namespace& space, int round) {
        // A rollback switches back to the other slot: there is no image to fetch.
        return space.opstype == "update" ? images_.publish(target_of(space, round)) : ImageSource{};
    }

    void set_targets(int number) {
        for (const Namespace& space : spaces_)
            if (rolls_out(space))
                cluster_.patch_merge("nodeoss", space.name, "rollout",
                                     nodeos_target_patch(target_of(space, number), image_for(space, number)));
    }

    // As an administrator would after mending what failed: a held node set idle, for the next
    // target to move.
    void release_held(int finished_round) {
        // The merge patch touches only the status; versions and upcount stay as the agent left
        // them. Patching during the walk is fine for the loop, which goes over a list parsed
        // beforehand.
        for_each_rolling_node([&](const Namespace& space, const std::string& name, const NodeReport& node) {
            if (outcome_of(node, target_of(space, finished_round), max_attempts_) != NodeOutcome::Held) return;
            cluster_.patch_merge("nodeinstances", space.name, name, R"({"spec":{"status":"idle"}})");
            ++report.released;
        });
    }

    // Calls visit for each node of the update and rollback namespaces, from a single list request,
    // so one walk sees both namespaces in the same answer. Nodes of the check namespace are
    // skipped.
    template <class Visit>
    void for_each_rolling_node(Visit visit) {
        json::value list = json::parse(cluster_.list("nodeinstances", ""));
        for (const json::value& item : list.at("items").as_array()) {
            const std::string_view ns = item.at("metadata").at("namespace").as_string();
            for (const Namespace& space : spaces_)
                if (space.name == ns && rolls_out(space))
                    visit(space, std::string(item.at("metadata").at("name").as_string()), node_report(item));
        }
    }

    // Not a plain question: the first call that finds the operator ended also records the failure,
    // with its standard error and last lines. ended_reported_ then makes later calls return false
    // without recording it again, so this can be called from any loop.
    bool operator_alive() {
        if (!operator_ || ended_reported_) return false;
        auto ended = how_it_ended(*operator_);
        if (!ended) return true;
        ended_reported_ = true;
        report.failures.push_back(fmt::format("the operator {}; standard error:\n{}\nlast lines:\n{}", *ended,
                                              operator_->stderr_text(), last_lines(*operator_, 20)));
        return false;
    }

    void inject(const DrawnFault& fault) {
        if (fault.kind == FaultKind::AgentKill) {
            fleet_.kill_agent(fault.agent, fault.kill_after);  // counted by the fleet when it took effect
            return;
        }
        if (fault.kind == FaultKind::Restart) {
            collect_unused();  // rules live in the server's memory and go with the process
            cluster_.restart(fault.down_for);
            ++report.injected[FaultKind::Restart];
            return;
        }
        cluster_.add_fault(fault.rule_json);
        // All requests of the rule are counted in advance, and collect_unused takes back those it
        // did not reach. A rule for 5 requests of which 3 were met adds 5, then loses 2, and the 2
        // go to report.unused.
        report.injected[fault.kind] += static_cast<std::size_t>(fault.requests);
        // The rule is in place before the watches are closed, so that the requests which open them
        // again can run into it.
        if (fault.close_watches) cluster_.close_watches();
    }

    // Rule requests that were posted but never reached are not faults anyone met.
    void collect_unused() {
        json::value rules = json::parse(cluster_.request("GET", "/testcluster/faults").body);
        for (const json::value& rule : rules.at("items").as_array()) {
            const std::string_view action = rule.at("action").as_string();
            const auto remaining = static_cast<std::size_t>(rule.at("remaining").to_number<std::int64_t>());
            // This must arrive at the kind under which inject counted the rule: the counts are
            // unsigned, and taking requests from another kind could wrap it round. The status is
            // read only when no action before it has matched. A rule with status 429 counts as
            // TooManyRequests like a throttle; what is left is ServerError.
            FaultKind kind = action == "delay"         ? FaultKind::Slow
                             : action == "cut_watch"   ? FaultKind::CutWatch
                             : action == "error_event" ? FaultKind::WatchExpired
                             : action == "reset"       ? FaultKind::Reset
                             : action == "throttle" || rule.at("status").to_number<int>() == 429
                                 ? FaultKind::TooManyRequests
                                                                         : FaultKind::ServerError;
            report.injected[kind] -= remaining;
            report.unused[kind] += remaining;
        }
        // Without this the next call would find the same rules and subtract their requests a
        // second time.
        cluster_.clear_faults();
    }

    // The operator learns of a new target only through its watch of NodeOS objects, which after a
    // series of failures waits up to twice 30 seconds before it tries again (the back-off): the
    // faults of a round start once a node of each rolling namespace has been marked for the
    // round's target, so that "at rest within the settle limit after the faults stop" measures the
    // rollout, not a back-off left over from the round before.
    static constexpr std::chrono::seconds pickup_limit{90};

    bool started_on_target(int number) {
        const auto deadline = Clock::now() + pickup_limit;
        while (Clock::now() < deadline && operator_alive()) {
            std::set<std::string> started;
            // The target is new in each round, so a node whose upversion equals it has been marked
            // in this round. The set holds a namespace once however many of its nodes are marked.
            for_each_rolling_node([&](const Namespace& space, const std::string&, const NodeReport& node) {
                if (node.upversion == target_of(space, number)) started.insert(space.name);
            });
            if (started.size() == 2) return true;  // the update and the rollback namespace
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }

    // Nodes are grouped first because rollout_at_rest judges a namespace as a whole, against its
    // concurrent. A namespace with no nodes in the answer is judged on an empty list, since the
    // map's operator makes one.
    bool all_at_rest(int number) {
        std::map<std::string, std::vector<NodeReport>> by_namespace;
        for_each_rolling_node([&](const Namespace& space, const std::string&, const NodeReport& node) {
            by_namespace[space.name].push_back(node);
        });
        for (const Namespace& space : spaces_)
            if (rolls_out(space) &&
                !rollout_at_rest(by_namespace[space.name], target_of(space, number), space.concurrent, max_attempts_))
                return false;
        return true;
    }

    // Rest is tested before the operator's life, so a rollout that is complete counts as settled
    // even if the operator has just ended; round then reports the end. The last look after the
    // loop covers what changed during the final sleep.
    bool settled(int number) {
        const auto deadline = Clock::now() + settings_.settle_limit;
        while (Clock::now() < deadline) {
            if (all_at_rest(number)) return true;
            if (!operator_alive()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return all_at_rest(number);
    }

    // At rest no Node may stay cordoned: the agent uncordons before it reports a node done or
    // held. The end of the history is judged as well; this names the round.
    void check_uncordoned(int number) {
        // Looks at every Node of the cluster, those of the check namespace included, where no
        // rollout should cordon anything.
        json::value list = json::parse(cluster_.list("nodes", ""));
        for (const json::value& node : list.at("items").as_array()) {
            if (flag_at(node, {"spec", "unschedulable"}))
                report.failures.push_back(fmt::format("round {}: node {} is still cordoned at rest", number,
                                                      node.at("metadata").at("name").as_string()));
        }
    }

    // Makes the text for a round that did not settle. Nodes are counted by namespace, status and
    // versions, giving parts such as "; chaos-update idle 2.0->2.0: 5". Only nodes still pending
    // get their own entry with the end of the agent's log; those done or held are not what keeps
    // the round open.
    std::string describe_unsettled(int number) {
        std::map<std::string, int> groups;
        std::string logs;
        for_each_rolling_node([&](const Namespace& space, const std::string& name, const NodeReport& node) {
            groups[fmt::format("{} {} {}->{}", space.name, node.status, node.version, node.upversion)]++;
            if (outcome_of(node, target_of(space, number), max_attempts_) != NodeOutcome::Pending) return;
            logs += fmt::format("\n  {} (upcount {}, phase \"{}\"), its agent's last lines:\n{}", name, node.upcount,
                                node.phase, fleet_.agent_log_tail(name, 12));
        });
        std::string text = fmt::format("(round {})", number);
        for (const auto& [group, count] : groups) text += fmt::format("; {}: {}", group, count);
        return text + logs;
    }

    // The references belong to run_chaos, which declares the Run after them in the same block, so
    // it is destroyed first and the operator with it.
    const ChaosSettings& settings_;
    TestCluster& cluster_;
    const std::vector<Namespace>& spaces_;
    NodeFleet& fleet_;
    ImageShelf& images_;
    // Comes from the agents' own settings. Every judgement of a held node uses it, so it must be
    // the limit at which the agents give up.
    int max_attempts_;
    FaultDrawer drawer_;
    std::optional<testcluster::OperatorProcess> operator_;
    bool ended_reported_ = false;
    // True only after a round that settled, until the next one starts.
    bool at_rest_ = false;
};

std::string make_state_folder() {
    // mkdtemp writes the unique name over the six X characters in place, so this has to be a
    // writable array and not a pointer to a literal.
    char folder[] = "/tmp/nodeos-chaos-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("cannot make a temporary folder");
    return folder;
}

}  // namespace

std::string ChaosReport::summary() const {
    std::string text = fmt::format("chaos run: {} rounds in {} s (at rest after", rounds, took.count());
    for (const auto& time : round_times) text += fmt::format(" {} s", time.count());
    text += ")\n  faults injected:";
    std::size_t total = 0;
    // Walks the full list of kinds, not the map, so that a kind never injected still shows with 0.
    // find is used because the method is const and the map's operator would insert.
    for (FaultKind kind : all_fault_kinds) {
        auto found = injected.find(kind);
        std::size_t count = found == injected.end() ? 0 : found->second;
        total += count;
        text += fmt::format(" {} {},", fault_kind_name(kind), count);
    }
    text += fmt::format(" total {}\n  image faults: cut transfers {}, corrupted answers {}\n", total,
                        images.cut_answers, images.corrupted_answers);
    text += fmt::format("  marks: {} (", verdict.marks);
    for (const auto& [ns, count] : verdict.marks_by_namespace) text += fmt::format(" {} {}", ns, count);
    text += fmt::format(" ), finished {}, held failed {}, released between rounds {}\n  most nodes in work at once:",
                        verdict.finished, verdict.held, released);
    for (const auto& [ns, count] : verdict.most_in_work) text += fmt::format(" {} {}", ns, count);
    text += fmt::format("\n  agents: restarts {}, reboots {} ({} in the history), installs {}\n  pods: evicted {}, "
                        "made anew {}; fewest healthy pods above a budget's need:",
                        fleet.restarts, fleet.reboots, verdict.reboots, installs, verdict.evictions, pods_made);
    for (const auto& [budget, slack] : verdict.least_budget_slack) text += fmt::format(" {} {}", budget, slack);
    // A figure that was never taken, for instance because the operator was not started, shows as 0
    // KiB.
    text += fmt::format("\n  operator resident memory: after warm-up {} KiB, at the end {} KiB\n",
                        rss_after_warm_up_kib.value_or(0), rss_at_end_kib.value_or(0));
    return text;
}

ChaosReport run_chaos(const ChaosSettings& settings) {
    const auto started = Clock::now();
    const std::string folder = make_state_folder();
    const std::vector<Namespace> spaces = layout(settings.nodes);
    const std::vector<std::string> nodes = all_nodes(spaces);
    const int total = static_cast<int>(nodes.size());
    // Declared outside the block so that it outlives it. The end of the block takes down the
    // operator, the fleet and the cluster before their folder is removed.
    ChaosReport report;
    {
        auto cluster = TestCluster::start({.state_dir = folder + "/state"});
        const AgentSettings agent_settings{settings.agent_binary, cluster.kubeconfig_path()};
        ImageShelf images(settings.seed);
        // For 12 nodes the last numbers are 11 for web and 10 for api, so the two apps leave
        // different room for evictions.
        WorkloadController workload(cluster, std::string(apps_namespace),
                                    {App{"web", total, total - 1}, App{"api", total, std::max(1, total - 2)}}, nodes);
        std::vector<std::unique_ptr<NodeHost>> hosts;
        for (const Namespace& space : spaces)
            for (const std::string& node : space.nodes)
                hosts.push_back(std::make_unique<NodeHost>(std::filesystem::path(folder) / "nodes" / node, space.name,
                                                           node, std::string(seeded_version), agent_settings));
        NodeFleet fleet(cluster, std::move(hosts), workload, images);
        Run run(settings, cluster, spaces, fleet, images, agent_settings.max_attempts);
        // The Nodes come first because pods are bound to them by name. The NodeOS objects exist
        // before the agents start, and the operator starts last, when every agent has registered.
        fleet.register_nodes();
        workload.seed();
        run.seed_nodeos();
        fleet.start();
        if (run.wait_for_registration()) {
            run.start_operator();
            for (int number = 1;; ++number) {
                bool alive = run.round(number);
                // Taken before the loop can break, so a run of a single round has this figure too.
                if (number == 1) run.report.rss_after_warm_up_kib = run.resident_kib();
                if (!alive) break;
                // Both limits must be reached, and a round is not cut short. With 3 rounds and 600
                // s asked for, a third round that ends after 400 s is followed by a fourth.
                if (number >= settings.rounds && Clock::now() - started >= settings.run_for) break;
            }
            run.report.rss_at_end_kib = run.resident_kib();
        }
        // Runs even when registration failed, and before finish, which reads the fleet's final
        // counts.
        fleet.stop();
        run.report.pods_made = workload.pods_made();
        run.finish();
        report = std::move(run.report);
    }
    // The folder is removed only when nothing was found; otherwise its path goes into the report
    // so that the state can be looked at. The error code keeps a failed removal from throwing and
    // losing the report.
    if (report.failures.empty() && report.verdict.violations.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    } else {
        report.kept_folder = folder;
    }
    report.took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    return report;
}

}  // namespace chaos
