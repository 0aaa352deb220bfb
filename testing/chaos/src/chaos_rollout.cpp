#include "chaos_rollout.hpp"

#include "node_agents.hpp"
#include "testcluster/operator_process.hpp"
#include "testcluster/test_cluster.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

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

// The sanitizer settings of the harness's own environment (ASAN_OPTIONS and its kin), so that a
// sanitizer build of the operator reports where the test run looks.
std::map<std::string, std::string> sanitizer_environment() {
    std::map<std::string, std::string> settings;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) settings.emplace(name, value);
    return settings;
}

// None while the operator runs; else how it ended ("exited with 1", "killed by signal 6").
std::optional<std::string> how_it_ended(testcluster::OperatorProcess& process) {
    auto status = process.wait_for_exit(std::chrono::milliseconds(0));
    if (!status) return std::nullopt;
    if (WIFEXITED(*status)) return fmt::format("exited with {}", WEXITSTATUS(*status));
    return fmt::format("killed by signal {}", WTERMSIG(*status));
}

// The last `count` lines of the operator's standard output.
std::string last_lines(const testcluster::OperatorProcess& process, std::size_t count) {
    auto lines = process.stdout_lines();
    const std::size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string text;
    for (std::size_t i = first; i < lines.size(); ++i) text += lines[i] + "\n";
    return text;
}

struct Namespace {
    std::string name;
    std::string opstype;
    int concurrent;
    std::string seeded_version;
};

const std::vector<Namespace> namespaces{{"chaos-update", "update", 3, "1.0"},
                                        {"chaos-rollback", "rollback", 4, "1.0"},
                                        {"chaos-check", "check", 3, "1.0"}};

// Each round asks for a version no node has had before, so "never marked again once at the
// target" holds per round without any bookkeeping across rounds.
std::string target_of(const Namespace& space, int round) {
    if (space.opstype == "update") return fmt::format("{}.0", round + 1);
    if (space.opstype == "rollback") return fmt::format("0.{}", round);
    return "9.9";
}

std::string nodeos_json(const Namespace& space, const std::string& target) {
    return fmt::format(R"({{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeOS","metadata":{{"name":"rollout"}},)"
                       R"("spec":{{"opstype":"{}","osversion":"{}","concurrent":{},"downloadurl":"https://os.invalid/image",)"
                       R"("checksum":"0","cacert":"","clientcert":"","clientkey":""}}}})",
                       space.opstype, target, space.concurrent);
}

std::string node_json(const std::string& name, const std::string& version) {
    return fmt::format(R"({{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance","metadata":{{"name":"{}"}},)"
                       R"("spec":{{"hostname":"{}","status":"idle","upversion":"{}","version":"{}","upcount":0}}}})",
                       name, name, version, version);
}

class Run {
public:
    Run(const ChaosSettings& settings, TestCluster& cluster) : settings_(settings), cluster_(cluster), drawer_(settings.seed) {}

    ChaosReport report;

    void seed() {
        for (const Namespace& space : namespaces) {
            for (int i = 1; i <= settings_.nodes; ++i)
                cluster_.create("nodeinstances", space.name, node_json(fmt::format("node-{:02}", i), space.seeded_version));
            cluster_.create("nodeoss", space.name, nodeos_json(space, target_of(space, 1)));
        }
    }

    void start_operator() {
        std::map<std::string, std::string> environment = sanitizer_environment();
        environment["KUBECONFIG"] = cluster_.kubeconfig_path();
        environment["HOME"] = cluster_.work_dir();
        environment["NO_COLOR"] = "1";
        operator_.emplace(settings_.operator_binary, environment, cluster_.work_dir());
    }

    // One round; false when the operator has ended (nothing more to judge of it).
    bool round(int number) {
        if (number > 1)
            for (const Namespace& space : namespaces)
                if (space.opstype != "check")
                    cluster_.patch_merge("nodeoss", space.name, "rollout",
                                         fmt::format(R"({{"spec":{{"osversion":"{}"}}}})", target_of(space, number)));
        if (!started_on_target(number)) {
            report.failures.push_back(fmt::format("round {}: the operator did not start on the new targets within {} s",
                                                  number, pickup_limit.count()));
            return operator_alive();
        }
        const auto faults_end = Clock::now() + settings_.faults_per_round;
        while (Clock::now() < faults_end && operator_alive()) {
            inject(drawer_.next());
            std::this_thread::sleep_for(std::min<Clock::duration>(drawer_.pause(), faults_end - Clock::now()));
        }
        collect_unused();
        cluster_.clear_faults();
        if (!operator_alive()) return false;
        if (!settled(number))
            report.failures.push_back(fmt::format("round {}: not every node at its target {} s after the faults stopped: {}\n"
                                                  "the operator's last lines:\n{}",
                                                  number, settings_.settle_limit.count(), describe_unsettled(number),
                                                  last_lines(*operator_, 40)));
        report.rounds = number;
        return operator_alive();
    }

    std::optional<std::size_t> resident_kib() { return operator_ ? operator_->resident_kib() : std::nullopt; }

    void finish(std::size_t finished_by_agents) {
        report.finished_by_agents = finished_by_agents;
        if (operator_) report.operator_log = last_lines(*operator_, std::numeric_limits<std::size_t>::max());
        report.verdict = judge_history(cluster_.history());
        if (operator_ && operator_alive() && !operator_->stderr_text().empty())
            report.failures.push_back("the operator wrote to standard error:\n" + operator_->stderr_text());
    }

private:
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
        if (fault.kind == FaultKind::Restart) {
            collect_unused();  // rules live in the server's memory and go with the process
            cluster_.restart(fault.down_for);
            ++report.injected[FaultKind::Restart];
            return;
        }
        cluster_.add_fault(fault.rule_json);
        report.injected[fault.kind] += static_cast<std::size_t>(fault.requests);
        if (fault.close_watches) cluster_.close_watches();
    }

    // Rule requests that were posted but never reached are not faults the operator met.
    void collect_unused() {
        json::value rules = json::parse(cluster_.request("GET", "/testcluster/faults").body);
        for (const json::value& rule : rules.at("items").as_array()) {
            const std::string_view action = rule.at("action").as_string();
            const auto remaining = static_cast<std::size_t>(rule.at("remaining").to_number<std::int64_t>());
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
        cluster_.clear_faults();
    }

    // The operator learns of a new target only through its watch of NodeOS objects, which after a
    // series of failures waits up to twice 30 seconds before it tries again (the back-off): the
    // faults of a round start once a node of each namespace has been marked for the round's
    // target, so that "at the target within the settle limit after the faults stop" measures the
    // rollout, not a back-off left over from the round before.
    static constexpr std::chrono::seconds pickup_limit{90};

    bool started_on_target(int number) {
        const auto deadline = Clock::now() + pickup_limit;
        while (Clock::now() < deadline && operator_alive()) {
            std::set<std::string> started;
            json::value list = json::parse(cluster_.list("nodeinstances", ""));
            for (const json::value& item : list.at("items").as_array()) {
                const std::string_view ns = item.at("metadata").at("namespace").as_string();
                for (const Namespace& space : namespaces)
                    if (space.name == ns && item.at("spec").at("upversion").as_string() == target_of(space, number))
                        started.insert(space.name);
            }
            if (started.size() == 2) return true;  // the update and the rollback namespace
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }

    // Every node of the update and rollback namespaces idle at the round's target.
    bool all_at_target(int number) {
        json::value list = json::parse(cluster_.list("nodeinstances", ""));
        for (const json::value& item : list.at("items").as_array()) {
            const std::string_view ns = item.at("metadata").at("namespace").as_string();
            const json::object& spec = item.at("spec").as_object();
            for (const Namespace& space : namespaces) {
                if (space.name != ns || space.opstype == "check") continue;
                if (spec.at("status").as_string() != "idle" || spec.at("version").as_string() != target_of(space, number))
                    return false;
            }
        }
        return true;
    }

    bool settled(int number) {
        const auto deadline = Clock::now() + settings_.settle_limit;
        while (Clock::now() < deadline) {
            if (all_at_target(number)) return true;
            if (!operator_alive()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return all_at_target(number);
    }

    std::string describe_unsettled(int number) {
        std::map<std::string, int> groups;
        json::value list = json::parse(cluster_.list("nodeinstances", ""));
        for (const json::value& item : list.at("items").as_array()) {
            const json::object& spec = item.at("spec").as_object();
            groups[fmt::format("{} {} {}->{}", item.at("metadata").at("namespace").as_string(),
                               spec.at("status").as_string(), spec.at("version").as_string(),
                               spec.at("upversion").as_string())]++;
        }
        std::string text = fmt::format("(round {})", number);
        for (const auto& [group, count] : groups) text += fmt::format("; {}: {}", group, count);
        return text;
    }

    const ChaosSettings& settings_;
    TestCluster& cluster_;
    FaultDrawer drawer_;
    std::optional<testcluster::OperatorProcess> operator_;
    bool ended_reported_ = false;
};

std::string make_state_folder() {
    char folder[] = "/tmp/nodeos-chaos-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("cannot make a temporary folder");
    return folder;
}

}  // namespace

std::string ChaosReport::summary() const {
    std::string text = fmt::format("chaos run: {} rounds in {} s\n  faults injected:", rounds, took.count());
    std::size_t total = 0;
    for (FaultKind kind : all_fault_kinds) {
        auto found = injected.find(kind);
        std::size_t count = found == injected.end() ? 0 : found->second;
        total += count;
        text += fmt::format(" {} {},", fault_kind_name(kind), count);
    }
    text += fmt::format(" total {}\n  marks: {} (", total, verdict.marks);
    for (const auto& [ns, count] : verdict.marks_by_namespace) text += fmt::format(" {} {}", ns, count);
    text += fmt::format(" ), finished by the node agents: {}\n  most nodes in work at once:", finished_by_agents);
    for (const auto& [ns, count] : verdict.most_in_work) text += fmt::format(" {} {}", ns, count);
    text += fmt::format("\n  operator resident memory: after warm-up {} KiB, at the end {} KiB\n",
                        rss_after_warm_up_kib.value_or(0), rss_at_end_kib.value_or(0));
    return text;
}

ChaosReport run_chaos(const ChaosSettings& settings) {
    const auto started = Clock::now();
    const std::string folder = make_state_folder();
    ChaosReport report;
    {
        auto cluster = TestCluster::start({.state_dir = folder + "/state"});
        Run run(settings, cluster);
        run.seed();
        std::size_t finished = 0;
        {
            NodeAgents agents(cluster, settings.agent_work_time, std::chrono::milliseconds(250));
            run.start_operator();
            for (int number = 1;; ++number) {
                bool alive = run.round(number);
                if (number == 1) run.report.rss_after_warm_up_kib = run.resident_kib();
                if (!alive) break;
                if (number >= settings.rounds && Clock::now() - started >= settings.run_for) break;
            }
            run.report.rss_at_end_kib = run.resident_kib();
            finished = agents.finished();
        }
        run.finish(finished);
        report = std::move(run.report);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    report.took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    return report;
}

}  // namespace chaos
