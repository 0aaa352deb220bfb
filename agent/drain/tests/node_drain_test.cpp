// The drain against the project's test API server over real TLS: each case plants a node, its
// pods and their budgets, cordons, drains and uncordons as the agent does, and checks what is
// left on the node and how the node is marked; the server's eviction subresource decides every
// eviction as the real one does.
#include "drain/node_drain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "cluster_objects.hpp"
#include "logging/capture_sink.hpp"

namespace drain::testing {
namespace {

using namespace std::chrono_literals;
using testcluster::TestCluster;

// Drives one coroutine to its end on the calling thread and hands back its result; an exception
// thrown by the task comes out of future.get().
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    // An io_context that ran out of work stays stopped. Without the restart, the second call on
    // the same context would return from io.run() at once and future.get() would wait forever.
    io.restart();
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

cluster::ClusterClient agent_client(boost::asio::io_context& io, const TestCluster& server) {
    auto client = cluster::ClusterClient::from_sources(
        io.get_executor(), cluster::ConfigSources{.kubeconfig_env = server.kubeconfig_path()}, "nodeos-agent");
    // Dereferencing an expected that holds an error is undefined, so a client that could not be
    // built ends the test with its message instead.
    if (!client) throw testcluster::TestClusterError(client.error().display());
    return *client;
}

// Stands in for the workload's controller while a drain runs: each named pod that leaves node n1
// comes back under a new name on node n2, Ready, so that its budget allows the next eviction.
class ReplacingController {
public:
    // The thread starts inside the initializer list and uses the other members at once, so thread_
    // has to stay the last one declared: members are built in declaration order. The server is
    // held by reference and must outlive this object.
    ReplacingController(TestCluster& server, std::vector<std::string> names)
        : server_(server), names_(std::move(names)), thread_([this] { replace_until_stopped(); }) {}
    ~ReplacingController() {
        // The flag has to be set before the join, or the loop would never end and join would
        // block. The wait is at most the rest of one pass and its 20ms sleep.
        stop_ = true;
        thread_.join();
    }
    std::string failure() const { return failure_; }

private:
    void replace_until_stopped() {
        try {
            // Remembers which names already have a replacement, so each pod gets one "-new" pod
            // however many passes find it absent from n1.
            std::set<std::string> replaced;
            while (!stop_) {
                const auto on_node = pods_on(server_, "n1");
                for (const auto& name : names_) {
                    // A name missing from n1 counts as evicted, so the named pods must be planted
                    // before the controller starts; otherwise it would add replacements for pods
                    // that never ran.
                    if (replaced.contains(name) || std::ranges::count(on_node, "prod/" + name) > 0) continue;
                    add_pod(server_, PodSeed{.name = name + "-new", .node = "n2"});
                    replaced.insert(name);
                }
                // Shorter than the 100ms eviction retry of the cases, so a replacement is usually
                // in place by the time the drain asks again.
                std::this_thread::sleep_for(20ms);
            }
        } catch (const std::exception& failed) {
            // An exception that left the thread function would terminate the whole test program,
            // so it is kept as text.
            failure_ = failed.what();
        }
    }

    TestCluster& server_;
    std::vector<std::string> names_;
    std::atomic<bool> stop_{false};
    std::string failure_;
    std::thread thread_;
};

struct Budget {
    std::string name;
    // With three healthy web pods, a value of 2 leaves 3 - 2 = 1 eviction at a time; with two pods
    // it leaves 2 - 2 = 0 and the drain is held.
    int min_available;
};

// The defaults describe the ordinary case: the agent cordons the node itself, the drain succeeds,
// no pods are left and uncordon clears the mark. A row names only what differs. Designated
// initializers must follow declaration order, so moving a field breaks the rows that set it.
struct DrainCase {
    const char* name;
    std::vector<std::string> server_args{};
    NodeSeed node{};
    std::vector<PodSeed> pods{};
    std::vector<Budget> budgets{};  // over the pods of app "web"
    std::string fault{};            // a fault rule installed before the drain
    // The 100ms eviction retry also appears in the log text that the test searches for, so the two
    // must change together; short_drain repeats the same value.
    DrainOptions options{.timeout = 10s, .parallel = 4, .eviction_retry = 100ms, .poll_interval = 100ms};
    bool replace_evicted = false;  // the test plays the controller of the web pods
    bool held_by_budget = false;   // some eviction met the budget's 429 and was retried
    long tried_again = 0;          // Node and pod-list requests repeated after a passing failure
    bool cordoned_now = true;
    std::string failure{};                 // empty: the drain succeeds
    std::vector<std::string> pods_left{};  // on n1 afterwards, sorted
    // The second value is the name recorded on the node as having cordoned it. It is empty when
    // the node carries no such mark, as after someone else's cordon.
    NodeCordon after_drain{true, "nodeos-agent"};
    NodeCordon after_uncordon{false, ""};
};

// Changes the deadline and the handling of unmanaged pods only; parallelism and both intervals
// equal the defaults of DrainCase.
DrainOptions short_drain(std::chrono::milliseconds timeout, bool evict_unmanaged = false) {
    return DrainOptions{.timeout = timeout, .evict_unmanaged = evict_unmanaged, .parallel = 4,
                        .eviction_retry = 100ms, .poll_interval = 100ms};
}

std::vector<DrainCase> drain_cases() {
    // The seeds rely on PodSeed's defaults, which put a pod with a controller and the app "web"
    // into namespace prod on n1. Rows that want a pod outside the web budget give it another app.
    const PodSeed web1{.name = "web-1"}, web2{.name = "web-2"}, web3{.name = "web-3"};
    // In the row of passing failures, tried_again is 4: the 503 on reading the node, the 502 on
    // patching it, and the throttle and the 500 on listing pods. The 504 on the eviction is
    // retried too but is not part of that count. Rows that time out quote the full message, pod
    // names and budget cause included, so a change of wording in the drain has to be made here as
    // well.
    return {
        {.name = "plain pods are evicted, none left",
         .pods = {web1, web2, PodSeed{.name = "pending", .ready = false}}},
        {.name = "DaemonSet and mirror pods stay in place",
         .pods = {web1, PodSeed{.name = "logs", .owner_kind = "DaemonSet", .app = "logs"},
                  PodSeed{.name = "etcd-n1", .owner_kind = "", .app = "etcd", .mirror = true}},
         .pods_left = {"prod/etcd-n1", "prod/logs"}},
        {.name = "a budget that allows one at a time, with replacements made elsewhere",
         .pods = {web1, web2, web3},
         .budgets = {{"web-pdb", 2}},
         .replace_evicted = true,
         .held_by_budget = true},
        {.name = "a budget that never allows holds the drain until its deadline",
         .pods = {web1, web2},
         .budgets = {{"web-pdb", 2}},
         .options = short_drain(1s),
         .held_by_budget = true,
         .failure = "drain timed out after 1s: 2 pods left (prod/web-1, prod/web-2), held by budget: The "
                    "disruption budget web-pdb needs 2 healthy pods and has 2 currently",
         .pods_left = {"prod/web-1", "prod/web-2"}},
        {.name = "two budgets on one pod are named when the deadline comes",
         .pods = {web1},
         .budgets = {{"web-pdb", 0}, {"web-pdb-too", 0}},
         .options = short_drain(1s),
         .failure = "drain timed out after 1s: 1 pod left (prod/web-1), matched by more than one "
                    "PodDisruptionBudget, which eviction does not support: prod/web-1",
         .pods_left = {"prod/web-1"}},
        {.name = "a pod without controller fails the drain before any eviction",
         .pods = {web1, PodSeed{.name = "bare", .owner_kind = "", .app = "bare"}},
         .failure = "cannot evict pods that declare no controller (use --evict-unmanaged): prod/bare",
         .pods_left = {"prod/bare", "prod/web-1"}},
        {.name = "a pod without controller is evicted when allowed",
         .pods = {web1, PodSeed{.name = "bare", .owner_kind = "", .app = "bare"}},
         .options = short_drain(10s, true)},
        {.name = "a node cordoned by someone else stays cordoned",
         .node = {.unschedulable = true},
         .pods = {web1},
         .cordoned_now = false,
         .after_drain = {true, ""},
         .after_uncordon = {true, ""}},
        {.name = "a node this agent cordoned before a restart is uncordoned",
         .node = {.unschedulable = true, .cordoned_by = "nodeos-agent"},
         .pods = {web1},
         .cordoned_now = false},
        {.name = "terminating pods are waited for until they are gone",
         .server_args = {"--terminating-seconds", "1"},
         .pods = {web1, web2}},
        {.name = "a pod still terminating at the deadline is named",
         .server_args = {"--terminating-seconds", "30"},
         .pods = {web1},
         .options = short_drain(700ms),
         .failure = "drain timed out after 700ms: 1 pod left (prod/web-1)",
         .pods_left = {"prod/web-1"}},
        {.name = "passing failures of the server, a proxy and flow control are tried again",
         .pods = {web1},
         .fault = R"([{"method":"GET","path":"/api/v1/nodes/n1","status":503,"reason":"ServiceUnavailable",)"
                  R"("message":"the server is currently unable to handle the request"},)"
                  R"({"method":"PATCH","path":"/api/v1/nodes/n1","status":502,"body":"<html>Bad Gateway</html>",)"
                  R"("content_type":"text/html"},)"
                  R"({"method":"GET","path":"/api/v1/pods","action":"throttle"},)"
                  R"({"method":"GET","path":"/api/v1/pods","status":500,"message":"etcdserver: request timed out"},)"
                  R"({"method":"POST","path":"/api/v1/namespaces/prod/pods/web-1/eviction","status":504,)"
                  R"("reason":"Timeout","message":"the request timed out"}])",
         .tried_again = 4},
        // No pods: the fault answers every later pod list too, the test's own included.
        {.name = "a pod list whose pages never end stops at the drain's deadline",
         .fault = R"({"method":"GET","path":"/api/v1/pods","match":"exact","count":-1,"status":200,"body":)"
                  R"("{\"kind\":\"PodList\",\"apiVersion\":\"v1\",\"metadata\":{\"continue\":\"again\"},\"items\":[]}"})",
         .options = short_drain(700ms),
         .failure = "cannot list the pods of node n1: the list still went on when the drain's deadline came"},
        {.name = "an eviction refused for another reason fails the drain at once",
         .pods = {web1},
         .fault = R"({"method":"POST","path":"/api/v1/namespaces/prod/pods/web-1/eviction","status":403,)"
                  R"("reason":"Forbidden","message":"pods \"web-1\" is forbidden: User \"agent\" cannot create )"
                  R"(resource \"pods/eviction\" in API group \"\" in the namespace \"prod\""})",
         .failure = "cannot evict pod prod/web-1: pods \"web-1\" is forbidden: User \"agent\" cannot create resource "
                    "\"pods/eviction\" in API group \"\" in the namespace \"prod\" (HTTP 403); 1 pod left (prod/web-1)",
         .pods_left = {"prod/web-1"}},
    };
}

// Each row gets a fresh server and runs the agent's whole sequence of cordon, evict and uncordon,
// with the node checked after the drain and again after the uncordon. Retries leave no trace in
// the end state, so they are counted from the captured log lines.
TEST(NodeDrainOnServer, drains_leave_the_node_and_its_pods_as_expected) {
    auto& log = logging::install_capture_sink();
    for (const auto& row : drain_cases()) {
        SCOPED_TRACE(row.name);
        // The sink is shared by all rows; lines left from an earlier row would add to this row's
        // retry counts.
        log.clear();
        auto server = TestCluster::start({.extra_args = row.server_args});
        add_node(server, row.node);
        // Present in every row, though only the replacement pods are placed on it.
        add_node(server, NodeSeed{.name = "n2"});
        for (const auto& budget : row.budgets) add_budget(server, budget.name, "web", budget.min_available);
        for (const auto& pod : row.pods) add_pod(server, pod);
        // Installed last, so the seeding above runs before the rule exists and cannot use it up.
        if (!row.fault.empty()) server.add_fault(row.fault);

        // Declared before the drain because the client inside it works on this context's executor,
        // so the context must be destroyed after it.
        boost::asio::io_context io;
        NodeDrain drain(agent_client(io, server), "n1");
        auto cordoned = run(io, drain.cordon());
        ASSERT_TRUE(cordoned.has_value()) << cordoned.error();
        EXPECT_EQ(cordoned->cordoned_now, row.cordoned_now);
        // The cordon is the agent's own if it was made now or if the node already bore the agent's
        // name. In the restart row cordoned_now is false but ours is true; with someone else's
        // cordon both are false.
        EXPECT_EQ(cordoned->ours, row.cordoned_now || row.node.cordoned_by == "nodeos-agent");

        std::expected<void, DrainFailure> drained;
        {
            // Lives only as long as this block: leaving it joins the thread, so no replacement is
            // still being added when the checks below read the server.
            std::optional<ReplacingController> controller;
            if (row.replace_evicted) controller.emplace(server, std::vector<std::string>{"web-1", "web-2", "web-3"});
            drained = run(io, drain.evict_pods(row.options));
            if (controller) {
                EXPECT_EQ(controller->failure(), "");
            }
        }
        if (row.failure.empty()) {
            EXPECT_TRUE(drained.has_value()) << drained.error().message;
        } else {
            // ASSERT leaves the whole test, so later rows do not run; it is needed because reading
            // error() from an expected that holds a value is undefined.
            ASSERT_FALSE(drained.has_value());
            EXPECT_EQ(drained.error().message, row.failure);
            auto reported = drained.error().pods_left;
            // set_intersection needs both ranges sorted. The reported pods come in no promised
            // order, while pods_left is written sorted in each row.
            std::sort(reported.begin(), reported.end());
            std::vector<std::string> blocking;
            std::ranges::set_intersection(reported, row.pods_left, std::back_inserter(blocking));
            // The intersection equals reported only if every reported pod is in pods_left. The
            // check goes one way on purpose: a pod that stays in place, such as a DaemonSet's, may
            // be on the node without being reported.
            EXPECT_EQ(blocking, reported) << "a pod reported left is not on the node";
        }
        EXPECT_EQ(pods_on(server, "n1"), row.pods_left);
        EXPECT_EQ(node_cordon(server, "n1"), row.after_drain);
        const auto budget_retries = std::ranges::count_if(log.lines(), [](const std::string& line) {
            return line.find("(will retry after 100ms): The disruption budget web-pdb needs 2 healthy pods") !=
                   std::string::npos;
        });
        // Only whether there was a retry is compared, since their number depends on timing. The
        // row with two budgets on one pod expects false, because its cause has another text.
        EXPECT_EQ(budget_retries > 0, row.held_by_budget);
        // This number is exact, so the rows that leave tried_again at 0 also prove that their node
        // and list requests passed the first time.
        EXPECT_EQ(std::ranges::count_if(log.lines(),
                                        [](const std::string& line) { return line.find("; trying again") != std::string::npos; }),
                  row.tried_again);

        // Also runs after a failed drain: a node that the agent cordoned must become schedulable
        // again even when pods were left on it.
        auto uncordoned = run(io, drain.uncordon());
        ASSERT_TRUE(uncordoned.has_value()) << uncordoned.error();
        EXPECT_EQ(node_cordon(server, "n1"), row.after_uncordon);

        // A plain DELETE would remove a pod without asking its disruption budget, so the end state
        // alone could look right; the request log shows that the drain never took that way.
        for (const auto& request : server.requests()) {
            EXPECT_NE(request.method, "DELETE") << "the drain deleted " << request.target;
            if (request.method == "PATCH" && request.target.starts_with("/api/v1/nodes/n1")) {
                EXPECT_TRUE(row.cordoned_now || row.node.cordoned_by == "nodeos-agent")
                    << "a node cordoned by someone else was patched: " << request.body;
            }
        }
    }
}

// Answers the pod list with two prepared pages and checks the requests: the second list call must
// carry the first page's continue token, and the pods of both pages must be evicted.
TEST(NodeDrainOnServer, every_page_of_the_pod_list_is_followed) {
    logging::install_capture_sink();
    auto server = TestCluster::start();
    add_node(server, NodeSeed{});
    // Two pages the server would give for a long list; their pods are already gone when evicted.
    auto page = [](std::string_view pod, std::string_view next) {
        // The rule's body is itself a JSON string, so the page text is wrapped in a value and
        // serialized, which adds the outer quotes and escapes the inner ones.
        return R"({"method":"GET","path":"/api/v1/pods","match":"exact","status":200,"body":)" +
               boost::json::serialize(boost::json::value(
                   R"({"kind":"PodList","apiVersion":"v1","metadata":{"continue":")" + std::string(next) +
                   R"("},"items":[{"metadata":{"name":")" + std::string(pod) +
                   R"(","namespace":"prod","uid":"u","ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet",)"
                   R"("name":"web","uid":"r","controller":true}]},"status":{"phase":"Running"}}]})")) +
               "}";
    };
    // The order matters: the first rule hands out the token "page-2", and the second, with an
    // empty token, ends the list.
    server.add_fault(page("web-1", "page-2"));
    server.add_fault(page("web-2", ""));

    boost::asio::io_context io;
    NodeDrain drain(agent_client(io, server), "n1");
    auto drained = run(io, drain.evict_pods(short_drain(10s)));
    ASSERT_TRUE(drained.has_value()) << drained.error().message;

    std::vector<std::string> lists;
    // Evictions may run in parallel, so their order is left open; a multiset still shows a pod
    // that was evicted twice. The list requests above are kept in order, since each token comes
    // from the page before.
    std::multiset<std::string> evictions;
    for (const auto& request : server.requests()) {
        if (request.method == "GET" && request.target.starts_with("/api/v1/pods?")) lists.push_back(request.target);
        if (request.method == "POST" && request.target.ends_with("/eviction")) evictions.insert(request.target);
    }
    EXPECT_EQ(lists, (std::vector<std::string>{
                         "/api/v1/pods?fieldSelector=spec.nodeName%3Dn1&limit=500",
                         "/api/v1/pods?fieldSelector=spec.nodeName%3Dn1&limit=500&continue=page-2",
                     }));
    EXPECT_EQ(evictions, (std::multiset<std::string>{"/api/v1/namespaces/prod/pods/web-1/eviction",
                                                     "/api/v1/namespaces/prod/pods/web-2/eviction"}));
}

struct RebootCase {
    const char* name;
    // Without a value the node's status is never rewritten and it keeps the boot ID it was seeded
    // with.
    std::optional<std::pair<std::string, bool>> status_after_reboot;  // boot ID, Ready
    std::chrono::milliseconds written_after{0};  // into the wait; 0: before it starts
    std::chrono::milliseconds timeout;
    std::string failure;  // empty: the node is back
};

TEST(NodeDrainOnServer, a_rebooted_node_counts_as_back_only_ready_with_a_new_boot_id) {
    logging::install_capture_sink();
    const RebootCase rows[] = {
        {"back during the wait", std::pair{std::string("boot-2"), true}, 300ms, 10s, ""},
        {"boot ID never changes", std::nullopt, 0ms, 600ms,
         "node did not come back Ready with a new boot ID within 600ms (boot ID unchanged)"},
        {"back with a new boot ID but not Ready", std::pair{std::string("boot-2"), false}, 0ms, 600ms,
         "node did not come back Ready with a new boot ID within 600ms (not Ready)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto server = TestCluster::start();
        add_node(server, NodeSeed{});
        boost::asio::io_context io;
        NodeDrain drain(agent_client(io, server), "n1");

        // Confirms the seeded state first: the wait below is given "boot-1" as the old ID, so the
        // rows mean something only if the node starts out Ready with exactly that one.
        auto before = run(io, drain.read_node());
        ASSERT_TRUE(before.has_value()) << before.error();
        EXPECT_EQ(before->boot_id, "boot-1");
        EXPECT_TRUE(before->ready);

        // A jthread joins when reset or destroyed. It is declared after the server that its
        // function refers to, so the writer has finished before the server goes away, even if an
        // ASSERT leaves early.
        std::optional<std::jthread> kubelet;
        if (row.status_after_reboot) {
            auto write = [&server, status = *row.status_after_reboot, delay = row.written_after] {
                std::this_thread::sleep_for(delay);
                set_node_status(server, "n1", status.first, status.second);
            };
            // A zero delay writes on this thread before the wait begins, so the wait never sees
            // the old status and the timeout text is sure to say "not Ready" and not "boot ID
            // unchanged".
            if (row.written_after == 0ms) {
                write();
            } else {
                // Here the wait starts on a node that still shows boot-1 and Ready, and must not
                // take it as back; the new ID arrives about 300ms later, well inside the 10s
                // limit.
                kubelet.emplace(write);
            }
        }
        auto back = run(io, drain.wait_ready_after_reboot("boot-1", row.timeout, 50ms));
        kubelet.reset();
        if (row.failure.empty()) {
            EXPECT_TRUE(back.has_value()) << back.error();
        } else {
            ASSERT_FALSE(back.has_value());
            EXPECT_EQ(back.error(), row.failure);
        }
    }
}

}  // namespace
}  // namespace drain::testing
