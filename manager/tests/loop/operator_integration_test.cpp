// The nodeos-operator binary against the project's test API server over TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <sys/wait.h>

#include "testcluster/operator_process.hpp"
#include "testcluster/test_cluster.hpp"

namespace controller_loop::testing {

using testcluster::lines_with;
using testcluster::OperatorProcess;
namespace {

using namespace std::chrono_literals;

// The collection that the operator lists and watches. Recorded requests are selected by this
// prefix, and the injected faults name it as their path.
const std::string nodeos_path = testcluster::collection_path("nodeoss", "");
// Stops after the name, so it matches the line whatever namespace and action follow.
const std::string reconciled_web = "operator manager reconciled (NodeOSRef { name: \"web\"";
// Completed by the tests with the kind of failure, such as "WatchFailed(ListFailed(".
const std::string failed = " ERROR up_manager: operator manager reconcile failed: ";

// The name is inserted as it is, so it must not contain characters that JSON needs escaped.
std::string nodeos_json(const std::string& name) {
    return R"({"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeOS","metadata":{"name":")" + name +
           R"("},"spec":{"opstype":"check","osversion":"8.2","concurrent":2,"downloadurl":"","checksum":"",)"
           R"("cacert":"","clientcert":"","clientkey":""}})";
}

std::string make_temp_dir() {
    // mkdtemp writes the unique suffix over the six X characters, so the pattern has to be a
    // modifiable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "operator-test-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

std::size_t index_of(const std::vector<std::string>& lines, const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    // A missing text gives the number of lines, one past the last valid index, so it sorts after
    // every line that was found.
    return lines.size();
}

bool is_watch(const testcluster::RecordedRequest& request) {
    return request.target.find("watch=true") != std::string::npos;
}

// For "?watch=true&resourceVersion=12" and the key "resourceVersion" this gives "12". A key that
// does not occur gives an empty string.
std::string query_value(const std::string& target, const std::string& key) {
    const std::size_t at = target.find(key + "=");
    if (at == std::string::npos) return "";
    const std::size_t start = at + key.size() + 1;
    // For the last parameter find returns npos, and the resulting large count makes substr take
    // the rest of the string.
    return target.substr(start, target.find('&', start) - start);
}

// Seconds since midnight from the line's leading timestamp (YYYY-MM-DDTHH:MM:SS.ffffffZ).
double seconds_of_day(const std::string& line) {
    // The time 01:02:03.500000 gives 3600 + 120 + 3.5 = 3723.5. The value starts again at zero at
    // midnight, so differences hold only within one day.
    return std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 + std::stod(line.substr(17, 9));
}

// HOME points to a directory of the test, which keeps a cluster configuration in the developer's
// own home out of play. An empty kubeconfig leaves KUBECONFIG unset instead of setting it to an
// empty path.
std::map<std::string, std::string> environment_for(const std::string& kubeconfig, const std::string& home) {
    std::map<std::string, std::string> environment{{"HOME", home}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
    if (!kubeconfig.empty()) environment["KUBECONFIG"] = kubeconfig;
    return environment;
}

TEST(OperatorStartup, without_any_client_configuration_it_fails_with_status_1_and_writes_no_entry_line) {
    const std::string home = make_temp_dir();
    OperatorProcess process(testcluster::TestCluster::binary_path("nodeos-operator"), environment_for("", home), home);
    auto status = process.wait_for_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with "Error: ".
    EXPECT_EQ(process.stderr_text().rfind("Error: ", 0), 0u) << process.stderr_text();
    EXPECT_EQ(process.stderr_text().back(), '\n');
    EXPECT_TRUE(process.stdout_lines().empty());
}

class OperatorAgainstCluster : public ::testing::Test {
protected:
    // Each test gets its own cluster, so objects, faults and recorded requests do not carry over.
    void SetUp() override { cluster.emplace(testcluster::TestCluster::start()); }

    std::unique_ptr<OperatorProcess> start_operator() {
        return std::make_unique<OperatorProcess>(testcluster::TestCluster::binary_path("nodeos-operator"),
                                                 environment_for(cluster->kubeconfig_path(), cluster->work_dir()),
                                                 cluster->work_dir());
    }

    std::vector<testcluster::RecordedRequest> nodeos_requests() {
        std::vector<testcluster::RecordedRequest> found;
        for (auto& request : cluster->requests()) {
            // Compares only the beginning of the target, so lists and watches with different query
            // strings are both kept.
            if (request.target.rfind(nodeos_path, 0) == 0) found.push_back(std::move(request));
        }
        return found;
    }

    // Waits until the NodeOS requests since the last clear_requests() satisfy `done`.
    bool wait_for_requests(const std::function<bool(const std::vector<testcluster::RecordedRequest>&)>& done,
                           std::chrono::milliseconds timeout = 8s) {
        // Takes a new snapshot of the requests every 20 ms until the condition holds or the time
        // is up. Tests fetch the requests again afterwards, so the condition should be one that
        // further requests do not undo.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(nodeos_requests())) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Whatever is requested under the collection path and is not a watch counts as a list.
    static bool has_list(const std::vector<testcluster::RecordedRequest>& requests) {
        for (const auto& request : requests) {
            if (!is_watch(request)) return true;
        }
        return false;
    }
    static std::optional<testcluster::RecordedRequest> first_watch(
        const std::vector<testcluster::RecordedRequest>& requests) {
        for (const auto& request : requests) {
            if (is_watch(request)) return request;
        }
        return std::nullopt;
    }

    std::optional<testcluster::TestCluster> cluster;
};

// The object exists before the operator starts, so its run can only come from the first list. The
// log must show the two start lines in order and then the outcome.
TEST_F(OperatorAgainstCluster, start_lines_come_first_and_an_object_created_before_start_runs_once_after_the_list) {
    cluster->create("nodeoss", "prod", nodeos_json("web"));
    auto process = start_operator();
    ASSERT_TRUE(process->wait_for_lines(reconciled_web, 1, 10s)) << process->stderr_text();

    auto lines = process->stdout_lines();
    const std::size_t started = index_of(lines, " INFO up_manager: start manager!");
    const std::size_t created = index_of(lines, " INFO up_manager: Operator Api object created!");
    const std::size_t outcome = index_of(lines, reconciled_web);
    EXPECT_LT(started, created);
    EXPECT_LT(created, outcome);
    EXPECT_NE(lines[outcome].find("namespace: Some(\"prod\")"), std::string::npos) << lines[outcome];
    EXPECT_NE(lines[outcome].find("ReconcileAction { requeue_after: "), std::string::npos) << lines[outcome];

    auto requests = nodeos_requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, nodeos_path + "?limit=500") << "the first request is the first page";
    auto watch = first_watch(nodeos_requests());
    ASSERT_TRUE(watch);
    // The check ends at "resourceVersion=", because the version itself depends on the cluster.
    EXPECT_EQ(watch->target.rfind(nodeos_path + "?watch=true&timeoutSeconds=290&allowWatchBookmarks=true&resourceVersion=", 0),
              0u) << watch->target;

    // The next run comes from the 3-second requeue, not from a second request of the list.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(lines_with(process->stdout_lines(), reconciled_web).size(), 1u);
}

TEST_F(OperatorAgainstCluster, a_watch_closed_by_the_server_is_reopened_at_once_from_its_resume_point_without_a_list) {
    cluster->create("nodeoss", "prod", nodeos_json("web"));
    auto process = start_operator();
    ASSERT_TRUE(process->wait_for_lines(reconciled_web, 1, 10s));
    ASSERT_TRUE(wait_for_requests([](const auto& requests) { return first_watch(requests).has_value(); }));
    // Must be read before the requests are cleared, since it comes from the recorded target of the
    // first watch.
    const std::string resume_point = query_value(first_watch(nodeos_requests())->target, "resourceVersion");
    // Cleared before the watches are closed, so whatever is recorded next is the operator's
    // reaction to the closing.
    cluster->clear_requests();
    cluster->close_watches();

    // The short limit of two seconds stands for "at once".
    ASSERT_TRUE(wait_for_requests([](const auto& requests) { return first_watch(requests).has_value(); }, 2s));
    auto requests = nodeos_requests();
    EXPECT_FALSE(has_list(requests));
    EXPECT_EQ(query_value(first_watch(requests)->target, "resourceVersion"), resume_point);
    EXPECT_TRUE(lines_with(process->stdout_lines(), failed).empty());
}

// The expiry arrives in two ways: as an ERROR event inside an open watch, and as a 410 answer to
// the watch request. Both must lead to a new list, but they are logged as different failures.
TEST_F(OperatorAgainstCluster, an_expired_resume_point_leads_to_a_new_full_list_as_event_and_as_refusal) {
    cluster->create("nodeoss", "prod", nodeos_json("web"));
    auto process = start_operator();
    ASSERT_TRUE(process->wait_for_lines(reconciled_web, 1, 10s));
    struct Row {
        const char* name;
        std::string fault;
        std::string failure;
    };
    // The two failure texts differ, so the second row cannot be satisfied by the line that the
    // first row left in the same process's output.
    const Row rows[] = {
        {"ERROR event 410", R"({"action":"error_event","path":")" + nodeos_path + R"(","watch":true,"code":410})",
         "WatchFailed(ErrorEvent("},
        {"watch answered with 410", R"({"action":"respond","path":")" + nodeos_path + R"(","watch":true,"status":410,"reason":"Expired"})",
         "WatchFailed(StreamFailed("},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fault has to be in place before the watches are closed, because the operator opens
        // the next one without a pause.
        cluster->add_fault(row.fault);
        cluster->clear_requests();
        cluster->close_watches();
        EXPECT_TRUE(process->wait_for_lines(failed + row.failure, 1, 8s));
        // After the refused or failed watch: a list without a resourceVersion, then a new watch.
        EXPECT_TRUE(wait_for_requests(
            [](const auto& requests) { return has_list(requests) && is_watch(requests.back()); }));
        auto requests = nodeos_requests();
        for (const auto& request : requests) {
            // A new list begins with the first page and names no version, exactly like the list at
            // start.
            if (!is_watch(request)) {
                EXPECT_EQ(request.target, nodeos_path + "?limit=500");
            }
        }
    }
}

TEST_F(OperatorAgainstCluster, refusals_with_403_are_warned_yielded_and_retried_from_the_same_point) {
    cluster->create("nodeoss", "prod", nodeos_json("web"));
    // Set before the operator starts, so the very first list is refused and the object is
    // reconciled only after a retry.
    cluster->add_fault(R"({"action":"respond","path":")" + nodeos_path + R"(","watch":false,"status":403,"reason":"Forbidden"})");
    auto process = start_operator();
    ASSERT_TRUE(process->wait_for_lines(reconciled_web, 1, 10s));
    EXPECT_EQ(lines_with(process->stdout_lines(), " WARN nodeos::watcher: watch list error with 403: ").size(), 1u);
    EXPECT_EQ(lines_with(process->stdout_lines(), failed + "WatchFailed(ListFailed(").size(), 1u);

    ASSERT_TRUE(wait_for_requests([](const auto& requests) { return first_watch(requests).has_value(); }));
    const std::string resume_point = query_value(first_watch(nodeos_requests())->target, "resourceVersion");
    // Set only now, when the first watch is already open, so it meets the one that follows the
    // closing.
    cluster->add_fault(R"({"action":"respond","path":")" + nodeos_path + R"(","watch":true,"status":403,"reason":"Forbidden"})");
    cluster->clear_requests();
    cluster->close_watches();
    EXPECT_TRUE(process->wait_for_lines(" WARN nodeos::watcher: watcher error 403: ", 1, 8s));
    EXPECT_TRUE(process->wait_for_lines(failed + "WatchFailed(StreamFailed(", 1, 8s));
    // Two watches are needed: the refused one and its retry. Only then can the test tell that no
    // list came between them and that both used the same version.
    ASSERT_TRUE(wait_for_requests([](const auto& requests) {
        int watches = 0;
        for (const auto& request : requests) watches += is_watch(request) ? 1 : 0;
        return watches >= 2;
    }));
    auto requests = nodeos_requests();
    EXPECT_FALSE(has_list(requests));
    for (const auto& request : requests) EXPECT_EQ(query_value(request.target, "resourceVersion"), resume_point);
}

// The status must show death by the signal itself, not a normal exit, so the line that would
// follow the end of the loop is not written.
TEST_F(OperatorAgainstCluster, sigterm_ends_the_process_at_once_without_the_final_line) {
    cluster->create("nodeoss", "prod", nodeos_json("web"));
    auto process = start_operator();
    ASSERT_TRUE(process->wait_for_lines(reconciled_web, 1, 10s));
    process->send_signal(SIGTERM);
    auto status = process->wait_for_exit(2s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_TRUE(lines_with(process->stdout_lines(), "for_each end").empty());
}

TEST_F(OperatorAgainstCluster, an_unreachable_server_gives_failed_list_outcomes_spaced_by_the_back_off) {
    const std::string home = make_temp_dir();
    const std::string kubeconfig = home + "/config";
    {
        std::ifstream source(cluster->kubeconfig_path());
        std::ofstream copy(kubeconfig);
        copy << source.rdbuf();
    }
    cluster->stop();
    OperatorProcess process(testcluster::TestCluster::binary_path("nodeos-operator"), environment_for(kubeconfig, home), home);
    // Four failures give the three gaps measured below. Their waits add up to at most 1 + 2 + 4 =
    // 7 s, which leaves room within the 12 s.
    ASSERT_TRUE(process.wait_for_lines(failed + "WatchFailed(ListFailed(", 4, 12s)) << process.stderr_text();

    auto lines = process.stdout_lines();
    EXPECT_EQ(index_of(lines, "start manager!"), 0u);
    EXPECT_EQ(index_of(lines, "Operator Api object created!"), 1u);
    auto failures = lines_with(lines, failed);
    // The first failures after start wait at most 1, 2 and 4 seconds before the next list.
    const double longest[] = {1.0, 2.0, 4.0};
    // Only upper limits are checked, because a random delay may be close to zero. The extra half
    // second covers the failed attempt itself and the writing of the line.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_LE(seconds_of_day(failures[i]) - seconds_of_day(failures[i - 1]), longest[i - 1] + 0.5) << failures[i];
    }
}

}  // namespace
}  // namespace controller_loop::testing
