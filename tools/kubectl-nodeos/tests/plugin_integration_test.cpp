// `kubectl nodeos` through the real kubectl against the test API server.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testcluster/operator_process.hpp"
#include "plugin_support.hpp"

namespace {

using namespace std::chrono_literals;
using PluginStatusTest = plugin_test::KubectlTest;
using PluginPlanTest = plugin_test::KubectlTest;
using PluginNodesTest = plugin_test::KubectlTest;
using PluginDoctorTest = plugin_test::KubectlTest;
using PluginConventionsTest = plugin_test::KubectlTest;
using ::testing::HasSubstr;
using ::testing::Not;
using plugin_test::kubectl_nodeos;
using plugin_test::node_json;
using plugin_test::nodeos_json;

// A namespace in the middle of a rollout to 2.0: two nodes done, three updating, two idle still
// at 1.0, one in a state word the operator does not know.
void seed_rollout(testcluster::TestCluster& cluster, const std::string& ns) {
    // The limit of 3 equals the three updating nodes below, which is what makes the next run
    // report "limit reached".
    cluster.create("nodeoss", ns, nodeos_json("web", "update", "2.0", 3));
    cluster.create("nodeinstances", ns, node_json("n1", "idle", "2.0", "2.0"));
    cluster.create("nodeinstances", ns, node_json("n2", "idle", "2.0", "2.0"));
    for (const char* name : {"n3", "n4", "n5"}) cluster.create("nodeinstances", ns, node_json(name, "updating", "2.0", "1.0"));
    cluster.create("nodeinstances", ns, node_json("n6", "idle", "1.0", "1.0"));
    cluster.create("nodeinstances", ns, node_json("n7", "idle", "1.0", "1.0"));
    // This state word belongs to none of the known groups, so the node has to show up under
    // "other" and still count in the total.
    cluster.create("nodeinstances", ns, node_json("n8", "maintenance", "1.0", "1.0"));
}

TEST_F(PluginStatusTest, counts_a_namespace_in_the_middle_of_a_rollout_in_json_and_in_the_table) {
    auto cluster = testcluster::TestCluster::start();
    seed_rollout(cluster, "prod");
    // A second namespace shows that -n really filters: the JSON below must hold one item, while
    // --all-namespaces must list both.
    cluster.create("nodeoss", "other", nodeos_json("db", "rollback", "0.9", 1));

    const auto json = kubectl_nodeos(cluster, {"status", "-n", "prod", "-o", "json"});
    ASSERT_EQ(json.exit_status, 0) << json.output;
    const auto items = boost::json::parse(json.output).at("items").as_array();
    ASSERT_EQ(items.size(), 1u) << json.output;
    const auto& row = items[0].as_object();
    EXPECT_EQ(row.at("namespace").as_string(), "prod");
    EXPECT_EQ(row.at("name").as_string(), "web");
    EXPECT_EQ(row.at("operation").as_string(), "update");
    EXPECT_EQ(row.at("target").as_string(), "2.0");
    EXPECT_EQ(row.at("concurrent").as_int64(), 3);
    const auto& nodes = row.at("nodes").as_object();
    // The state groups add up to the total: 4 idle + 3 updating + 0 rollback + 1 other = 8.
    // atTarget overlaps them, since n1 and n2 are counted as idle too.
    const std::map<std::string, std::int64_t> expected{{"total", 8},    {"atTarget", 2}, {"failed", 0},
                                                       {"idle", 4},     {"updating", 3}, {"rollback", 0},
                                                       {"other", 1},    {"unreadable", 0}};
    for (const auto& [key, value] : expected) EXPECT_EQ(nodes.at(key).as_int64(), value) << key;
    EXPECT_EQ(row.at("nextRun").as_string(), "limit reached");

    const auto table = kubectl_nodeos(cluster, {"status", "--all-namespaces"});
    ASSERT_EQ(table.exit_status, 0) << table.output;
    EXPECT_THAT(table.output, HasSubstr("NAMESPACE"));
    // Two of eight nodes at the target give 2/8 and 25%. The columns after it are failed, idle,
    // updating, rollback and other, the same numbers as in the JSON.
    EXPECT_THAT(table.output,
                testing::ContainsRegex(R"(prod +web +update +2\.0 +3 +2/8 +0 +4 +3 +0 +1 +\[#####-+\] +25%)"));
    // A NodeOS without nodes must still get its row, with 0/0 and no failure from dividing by
    // zero.
    EXPECT_THAT(table.output, testing::ContainsRegex(R"(other +db +rollback +0\.9 +1 +0/0 )"));
    EXPECT_THAT(table.output, Not(HasSubstr("\x1b["))) << "no colours into a pipe";

    // With a single namespace chosen the NAMESPACE column goes away, and the wide format adds NEXT
    // RUN.
    const auto one = kubectl_nodeos(cluster, {"status", "db", "-n", "other", "-o", "wide"});
    EXPECT_EQ(one.exit_status, 0) << one.output;
    EXPECT_THAT(one.output, Not(HasSubstr("NAMESPACE")));
    EXPECT_THAT(one.output, HasSubstr("NEXT RUN"));
    EXPECT_THAT(one.output, HasSubstr("no idle node"));
}

TEST_F(PluginStatusTest, watch_prints_a_row_again_when_its_nodes_change) {
    auto cluster = testcluster::TestCluster::start();
    seed_rollout(cluster, "prod");
    ship_test::ChildProcess watch({"kubectl", "nodeos", "status", "-n", "prod", "-w"},
                                  plugin_test::plugin_environment(cluster));
    // Waits for the first table before changing anything. A patch sent earlier could already be
    // part of that table, and no second row would be due.
    ASSERT_TRUE(watch.wait_for_output("2/8", 20s)) << watch.output();
    // n3 already has upversion 2.0, so going idle with version 2.0 makes it the third node at the
    // target: 2/8 becomes 3/8.
    cluster.patch_merge("nodeinstances", "prod", "n3", R"({"spec":{"status":"idle","version":"2.0"}})");
    EXPECT_TRUE(watch.wait_for_output("3/8", 20s)) << watch.output();
    // A created node must be noticed as well as a patched one. It is not at the target, so only
    // the total grows, from 3/8 to 3/9.
    cluster.create("nodeinstances", "prod", node_json("n9", "idle", "1.0", "1.0"));
    EXPECT_TRUE(watch.wait_for_output("3/9", 20s)) << watch.output();
    watch.terminate();
}

// A namespace with both kinds of failed node: a1 done, a2 left idle at upversion 2.0 with version
// 1.0, a3 in work, a4 given up by its agent, a5 not yet marked.
void seed_failures(testcluster::TestCluster& cluster, const std::string& ns) {
    // The last two arguments of node_json are upversion and version. In a2 they are 2.0 and 1.0
    // while it is idle, which is failure without any phase.
    cluster.create("nodeoss", ns, nodeos_json("web", "update", "2.0", 3));
    cluster.create("nodeinstances", ns, node_json("a1", "idle", "2.0", "2.0"));
    cluster.create("nodeinstances", ns, node_json("a2", "idle", "2.0", "1.0"));
    cluster.create("nodeinstances", ns, node_json("a3", "updating", "2.0", "1.0"));
    cluster.create("nodeinstances", ns, node_json("a4", "updating", "2.0", "1.0"));
    cluster.create("nodeinstances", ns, node_json("a5", "idle", "1.0", "1.0"));
    for (const auto& [name, phase] :
         {std::pair{"a3", "Downloading 2.0: 45%"}, std::pair{"a4", "Failed: checksum mismatch"}}) {
        // The phase goes through the status subresource, because a write to the main object does
        // not change status once that subresource is enabled. The doubled braces in the body are
        // fmt escapes for single ones.
        const auto answer = cluster.request("PATCH", testcluster::object_path("nodeinstances", ns, name) + "/status",
                                            fmt::format(R"({{"status":{{"phase":"{}"}}}})", phase),
                                            "application/merge-patch+json");
        // A fatal assertion returns from its function without a value, so a helper that uses one
        // has to return void.
        ASSERT_EQ(answer.status, 200u) << answer.body;
    }
}

TEST_F(PluginNodesTest, failed_nodes_are_counted_apart_from_done_ones_listed_first_and_named_by_plan) {
    auto cluster = testcluster::TestCluster::start();
    seed_failures(cluster, "fleet");
    // The pattern is searched for within the output, so it may cover a part of it; the nodes row
    // spells out the complete table to pin the order of its lines.
    struct Row {
        std::vector<std::string> arguments;
        std::string pattern;  // a regular expression the output holds
    };
    // Failed nodes are also counted under their state: a2 under idle and a4 under updating, giving
    // 2 failed, 3 idle and 2 updating among 5 nodes. One node at the target makes 20%. In the plan
    // a2 is named as failed because its upversion keeps it from being picked again.
    const std::vector<Row> rows{
        {{"status", "-n", "fleet"}, R"(web +update +2\.0 +3 +1/5 +2 +3 +2 +0 +0 +\[####-+\] +20%)"},
        {{"status", "-n", "fleet", "-o", "json"}, R"("nodes":\{"total":5,"atTarget":1,"failed":2,"idle":3,)"},
        {{"nodes", "web", "-n", "fleet"},
         "NAME +STATE +VERSION +UPCOUNT +CHANGED +PHASE\n"
         "a2 +failed \\(idle\\) +1\\.0 -> 2\\.0 +0 +[0-9]+s +<none>\n"
         "a4 +failed \\(updating\\) +1\\.0 -> 2\\.0 +0 +[0-9]+s +Failed: checksum mismatch\n"
         "a3 +updating +1\\.0 -> 2\\.0 +0 +[0-9]+s +Downloading 2\\.0: 45%\n"
         "a1 +idle +2\\.0 +0 +[0-9]+s +<none>\n"
         "a5 +idle +1\\.0 +0 +[0-9]+s +<none>\n"},
        {{"plan", "-n", "fleet"},
         R"(passes over \(upversion already 2\.0\): a1, a2)"
         "\n"
         R"( +of which failed \(idle with upversion 2\.0 but another version: no run moves them again\): )"
         R"(a2 \(version 1\.0\))"
         "\n"},
        {{"doctor", "-n", "fleet"}, "ok    no node marked for more than 1h\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(row.arguments, " ")));
        const auto answer = kubectl_nodeos(cluster, row.arguments);
        // Failed nodes do not change the exit status of any command here. Doctor passes too,
        // because the marks are only seconds old, far below its threshold of 1h.
        EXPECT_EQ(answer.exit_status, 0) << answer.output;
        EXPECT_THAT(answer.output, testing::ContainsRegex(row.pattern));
    }

    // -w: the table once, then a node's row again when it changes.
    ship_test::ChildProcess watch({"kubectl", "nodeos", "nodes", "web", "-n", "fleet", "-w"},
                                  plugin_test::plugin_environment(cluster));
    // a5 sorts last, so its appearance means the whole first table has been printed and the change
    // below must come as a new row.
    ASSERT_TRUE(watch.wait_for_output("a5 ", 20s)) << watch.output();
    cluster.patch_merge("nodeinstances", "fleet", "a3", R"({"spec":{"status":"idle","version":"2.0"}})");
    // The newline before the name ties the match to the start of a row. One version instead of
    // "1.0 -> 2.0" shows that a3 has arrived.
    EXPECT_TRUE(watch.wait_for_output("\na3                      idle                2.0 ", 20s)) << watch.output();
    watch.terminate();
    // First and last position of the word are equal when it occurs once, so the repeated row
    // brought no second header.
    EXPECT_EQ(watch.output().find("NAME"), watch.output().rfind("NAME")) << "one header";
}

// Each warning on its own, in a namespace of its own; the plan names it and exits 3.
TEST_F(PluginPlanTest, each_warning_stands_once_and_makes_the_exit_status_three) {
    // The looser schema lets the API server store the NodeInstance without upcount further down,
    // which this test needs as its unreadable object.
    auto cluster = testcluster::TestCluster::start({.extra_args = testcluster::loose_crd_args()});
    // One updating and one rollback node at the same time are the trigger here; the limit of 3
    // leaves room, so it cannot be the cause of the warning.
    cluster.create("nodeoss", "mixed", nodeos_json("m", "update", "2.0", 3));
    cluster.create("nodeinstances", "mixed", node_json("i", "idle", "1.0", "1.0"));
    cluster.create("nodeinstances", "mixed", node_json("u", "updating", "2.0", "1.0"));
    cluster.create("nodeinstances", "mixed", node_json("r", "rollback", "0.9", "1.0"));

    cluster.create("nodeoss", "zero", nodeos_json("z", "update", "2.0", 0));
    cluster.create("nodeinstances", "zero", node_json("i", "idle", "1.0", "1.0"));

    // Two NodeOS over the same nodes. Both plans list the conflict, which is why this namespace is
    // the exception in the count below.
    cluster.create("nodeoss", "shared", nodeos_json("first", "update", "2.0", 1));
    cluster.create("nodeoss", "shared", nodeos_json("second", "rollback", "1.0", 1));
    cluster.create("nodeinstances", "shared", node_json("i", "idle", "1.0", "1.0"));

    cluster.create("nodeoss", "broken", nodeos_json("b", "update", "2.0", 1));
    cluster.create("nodeinstances", "broken", node_json("ok", "idle", "1.0", "1.0"));
    // Everything but upcount is present, so the error can name that one field. The readable node
    // beside it shows that a single bad object is enough to fail the run.
    cluster.create("nodeinstances", "broken", R"({"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance",
        "metadata":{"name":"bad"},"spec":{"hostname":"h","status":"idle","upversion":"1.0","version":"1.0"}})");

    // The control case: one idle node, one slot and no warning, so the exit status must stay 0.
    cluster.create("nodeoss", "calm", nodeos_json("c", "update", "2.0", 1));
    cluster.create("nodeinstances", "calm", node_json("i", "idle", "1.0", "1.0"));

    // next_run is checked in all rows, including the one without a warning, so a warning cannot
    // take the place of the forecast.
    struct Row {
        std::string ns;
        int exit_status;
        std::string warning;  // empty: none
        std::string next_run;
    };
    // The text for broken stops after "column " because the number depends on how the server lays
    // out its JSON.
    const std::vector<Row> rows{
        {"mixed", 3, "1 updating and 1 rollback nodes together: the operator's next run ends the whole process with "
                     "exit status 1", "stops the whole operator (exit 1)"},
        {"zero", 3, "concurrent is 0: every run fails", R"(fails: "Maximum number of parallel processing is:0, please check!")"},
        {"shared", 3, "2 NodeOS in namespace shared (first, second): their runs are not coordinated", "marks 1"},
        {"broken", 3, "NodeInstance broken/bad cannot be read: missing field `upcount` at line 1 column ",
         R"(fails: "Failed to count nodes: Error deserializing response: missing field `upcount`)"},
        {"calm", 0, "", "marks 1 of 1 idle node(s)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ns);
        // Each plan is limited to its own namespace; with -A one warning would turn the exit
        // status to 3 for the calm case as well.
        const auto plan = kubectl_nodeos(cluster, {"plan", "-n", row.ns});
        EXPECT_EQ(plan.exit_status, row.exit_status) << plan.output;
        EXPECT_THAT(plan.output, HasSubstr(row.next_run));
        if (row.warning.empty()) {
            EXPECT_THAT(plan.output, Not(HasSubstr("WARNING")));
            continue;
        }
        EXPECT_THAT(plan.output, HasSubstr("WARNING: " + row.warning));
        // Once per NodeOS it concerns: the shared namespace names it under both.
        const auto first = plan.output.find("WARNING");
        const bool twice = plan.output.find("WARNING", first + 1) != std::string::npos;
        // A second hit is right for shared alone, where each of the two NodeOS carries the
        // warning. Elsewhere it would mean the same warning was printed twice.
        EXPECT_EQ(twice, row.ns == "shared") << plan.output;
    }
}

TEST_F(PluginDoctorTest, finds_one_broken_object_among_many_with_the_operators_message) {
    auto cluster = testcluster::TestCluster::start({.extra_args = testcluster::loose_crd_args()});
    const std::string ns = "fleet";
    for (int i = 0; i < 40; ++i) {
        const std::string name = fmt::format("node-{:02}", i);
        // One object in the middle of the forty has a string where upcount must be a number.
        // Placed there, it shows that reading goes on past the failure and that the right name is
        // reported.
        if (i == 23) {
            cluster.create("nodeinstances", ns, R"({"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance",
                "metadata":{"name":"node-23"},"spec":{"hostname":"h","status":"idle","upversion":"1.0",
                "version":"1.0","upcount":"zero"}})");
        } else {
            cluster.create("nodeinstances", ns, node_json(name, "idle", "1.0", "1.0"));
        }
    }
    cluster.create("nodeoss", ns, nodeos_json("roll", "update", "2.0", 2));
    // A readable node in another namespace brings the total to 40 + 1 = 41 and later serves as the
    // clean case.
    cluster.create("nodeinstances", "elsewhere", node_json("fine", "idle", "1.0", "1.0"));

    // What the operator itself says about the namespace.
    testcluster::OperatorProcess operator_process(
        cluster.binary_dir() + "/nodeos-operator",
        {{"HOME", cluster.work_dir()}, {"KUBECONFIG", cluster.kubeconfig_path()}, {"NO_COLOR", "1"}},
        cluster.work_dir());
    // The operator runs first so that its own wording becomes the expected text, instead of a copy
    // kept in this test that could drift from it.
    ASSERT_TRUE(operator_process.wait_for_lines("Failed to count idle nodes: ", 1, 30s));
    const std::string operator_line =
        testcluster::lines_with(operator_process.stdout_lines(), "Failed to count idle nodes: ").at(0);
    const std::string prefix = "Error deserializing response: ";
    // Cuts off what the operator puts before the deserializing error, leaving the part that doctor
    // has to repeat word for word.
    const std::string operator_message = operator_line.substr(operator_line.find(prefix) + prefix.size());
    operator_process.send_signal(SIGTERM);

    const auto doctor = kubectl_nodeos(cluster, {"doctor", "-A"});
    EXPECT_EQ(doctor.exit_status, 3) << doctor.output;
    EXPECT_THAT(doctor.output, HasSubstr("ok    nodeoss.upgrade.nodeos.dev is served"));
    EXPECT_THAT(doctor.output, HasSubstr("ok    nodeinstances.upgrade.nodeos.dev is served"));
    EXPECT_THAT(doctor.output, HasSubstr("read  1 NodeOS and 41 NodeInstance object(s); 1 cannot be read"));
    // Guards the comparison that follows: an empty or unrelated message could be found in doctor's
    // output without proving anything.
    EXPECT_THAT(operator_message, HasSubstr("invalid type: string \"zero\", expected i32"));
    EXPECT_THAT(doctor.output, HasSubstr("FAIL  NodeInstance fleet/node-23: " + operator_message));
    EXPECT_THAT(doctor.output, HasSubstr("stalls namespace fleet"));

    // The broken object lies outside this namespace, so doctor must neither read it nor let it
    // affect the exit status.
    const auto calm = kubectl_nodeos(cluster, {"doctor", "-n", "elsewhere"});
    EXPECT_EQ(calm.exit_status, 0) << calm.output;
    EXPECT_THAT(calm.output, HasSubstr("0 cannot be read"));
}

// Objects as a cluster stored them hours ago, loaded from a state folder: the time of the last
// write of spec.status comes from the managedFields entry that owns it, else from the creation.
TEST_F(PluginDoctorTest, names_nodes_marked_for_longer_than_the_threshold_and_shows_their_ages) {
    // Taken once and cut to whole seconds, so all timestamps below are offsets from the same
    // instant and have no fraction to print.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Turns an age into a UTC timestamp. Date and time of day are split after the subtraction, so
    // 2h before 01:30 lands at 23:30 on the previous day.
    const auto at = [&](std::chrono::seconds ago) {
        const auto time = now - ago;
        const auto day = std::chrono::floor<std::chrono::days>(time);
        const std::chrono::year_month_day date(day);
        const std::chrono::hh_mm_ss clock(time - day);
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                           static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                           clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    };
    // Builds a node with upversion 2.0 and version 1.0, so what differs between cases is the
    // state, the age and who wrote the fields.
    const auto node = [&](const std::string& name, const std::string& state, boost::json::array fields,
                          std::chrono::seconds created_ago, std::optional<std::string> phase) {
        boost::json::value object = boost::json::parse(node_json(name, state, "2.0", "1.0"));
        auto& metadata = object.at("metadata").as_object();
        metadata["namespace"] = "stale";
        metadata["creationTimestamp"] = at(created_ago);
        // An empty list leaves managedFields out entirely, which forces the fallback to
        // creationTimestamp.
        if (!fields.empty()) metadata["managedFields"] = std::move(fields);
        if (phase) object.as_object()["status"] = {{"phase", *phase}};
        return object;
    };
    const auto entry = [&](const char* manager, std::chrono::seconds ago, const char* fields_v1, bool status) {
        boost::json::object made{{"manager", manager},
                                 {"operation", "Update"},
                                 {"apiVersion", "upgrade.nodeos.dev/v1"},
                                 {"time", at(ago)},
                                 {"fieldsType", "FieldsV1"},
                                 {"fieldsV1", boost::json::parse(fields_v1)}};
        // Marks the entry as a write to the status subresource, as an agent reporting its phase
        // would leave it.
        if (status) made["subresource"] = "status";
        return made;
    };
    // Owning f:status inside f:spec is what makes an entry count as a change of the state word.
    // The agent's entry has f:status at the top level, which is a different field.
    const char* owns_state = R"({"f:spec":{"f:status":{},"f:upcount":{},"f:upversion":{}}})";
    boost::json::value web = boost::json::parse(nodeos_json("web", "update", "2.0", 2));
    web.at("metadata").as_object()["namespace"] = "stale";
    // The ages are chosen to pull apart: old was created 30 days ago, marked 2h ago and given a
    // phase 1 minute ago, so only the middle one may be reported. no-fields has nothing but its
    // creation, 3h ago. idle-long is old but not marked.
    const boost::json::array items{
        web,
        node("old", "updating",
             {entry("nodeos-operator", 2h, owns_state, false),
              entry("nodeos-agent", 1min, R"({"f:status":{"f:phase":{}}})", true)},
             24h * 30, "Draining"),
        node("recent", "updating", {entry("nodeos-operator", 10min, owns_state, false)}, 24h * 30, std::nullopt),
        node("no-fields", "rollback", {}, 3h, std::nullopt),
        node("idle-long", "idle", {}, 24h * 30, std::nullopt),
    };
    const std::string state_dir = testing::TempDir() + "nodeos-stale-state";
    // The folder has a fixed name, so remains of an earlier run must go before the new state is
    // written.
    std::filesystem::remove_all(state_dir);
    std::filesystem::create_directories(state_dir);
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the cluster loads it.
    std::ofstream(state_dir + "/objects.json") << boost::json::serialize(boost::json::object{{"items", items}});
    auto cluster = testcluster::TestCluster::start({.state_dir = state_dir});

    const auto doctor = kubectl_nodeos(cluster, {"doctor", "-n", "stale"});
    EXPECT_EQ(doctor.exit_status, 3) << doctor.output;
    // The 2h mark reads as 120m because hours take over later in the display. Whole minutes also
    // leave the setup nearly a minute before the text would become 121m.
    EXPECT_THAT(doctor.output, HasSubstr("WARN  NodeInstance stale/old: marked \"updating\" for 120m (more than 1h), "
                                         "phase \"Draining\"\n"));
    EXPECT_THAT(doctor.output, HasSubstr("WARN  NodeInstance stale/no-fields: marked \"rollback\" for 3h (more than "
                                         "1h), no phase reported\n"));
    // Marked 10 minutes ago, below the default of 1h, although the object itself is 30 days old.
    EXPECT_THAT(doctor.output, Not(HasSubstr("stale/recent")));
    // Lowering the threshold to 5m makes the same 10-minute mark a finding, with no change to the
    // stored objects.
    const auto stricter = kubectl_nodeos(cluster, {"doctor", "-n", "stale", "--stuck-after", "5m"});
    EXPECT_THAT(stricter.output, HasSubstr("WARN  NodeInstance stale/recent: marked \"updating\" for 10m (more than 5m)"));

    const auto nodes = kubectl_nodeos(cluster, {"nodes", "web", "-n", "stale"});
    EXPECT_EQ(nodes.exit_status, 0) << nodes.output;
    EXPECT_THAT(nodes.output, testing::ContainsRegex("\nold +updating +1\\.0 -> 2\\.0 +0 +120m +Draining\n"));
    // The idle node fails by its versions, and with no managedFields its age is the 30 days since
    // creation.
    EXPECT_THAT(nodes.output, testing::ContainsRegex("\nidle-long +failed \\(idle\\) +1\\.0 -> 2\\.0 +0 +30d +<none>\n"));
}

TEST_F(PluginConventionsTest, usage_help_errors_and_exit_statuses) {
    auto cluster = testcluster::TestCluster::start();

    // The last argument picks the stream that is captured: true for standard error, false for
    // standard output. A usage mistake exits with 2, unlike the 1 of a failed request.
    const auto bad = plugin_test::kubectl_nodeos_one_stream(cluster, "status -n a -A", true);
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_THAT(bad.output, HasSubstr("error: -n/--namespace and -A/--all-namespaces cannot be used together\n"));
    EXPECT_THAT(bad.output, HasSubstr("Usage:\n  kubectl nodeos status [NAME]"));

    // Help that was asked for is a result and not an error, so it goes to standard output with
    // status 0.
    const auto help = plugin_test::kubectl_nodeos_one_stream(cluster, "doctor --help", false);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_THAT(help.output, HasSubstr("kubectl nodeos doctor [-n NAMESPACE | -A]"));

    const auto missing = plugin_test::kubectl_nodeos_one_stream(cluster, "plan nothere -n a", true);
    EXPECT_EQ(missing.exit_status, 1);
    // Compared as a whole, so any extra line on standard error, such as a usage text, would fail
    // the test.
    EXPECT_EQ(missing.output, "error: nodeoss.upgrade.nodeos.dev \"nothere\" not found\n");

    // Forbidden: one line on standard error, nothing on standard output, exit 1.
    cluster.add_fault(R"({"method":"GET","path":"/apis/upgrade.nodeos.dev/v1/namespaces/a/nodeoss","count":-1,
        "status":403,"code":403,"reason":"Forbidden","message":"nodeoss is forbidden"})");
    // The fault has to last through two commands, since each one captures a single stream; it is
    // removed further down.
    const auto refused = plugin_test::kubectl_nodeos_one_stream(cluster, "status -n a", true);
    EXPECT_EQ(refused.exit_status, 1);
    // MatchesRegex must cover the complete text, and the class without newlines keeps the error to
    // one line.
    EXPECT_THAT(refused.output, testing::MatchesRegex("error: ApiError: [^\n]*Forbidden[^\n]*\n"));
    EXPECT_EQ(plugin_test::kubectl_nodeos_one_stream(cluster, "status -n a", false).output, "");
    cluster.clear_faults();

    // Stopped last, because nothing after it can reach the server. The returned value is not
    // needed.
    const int port_gone = cluster.stop();
    (void)port_gone;
    const auto unreachable = plugin_test::kubectl_nodeos_one_stream(cluster, "status", true);
    EXPECT_EQ(unreachable.exit_status, 1);
    // The wording is left open, as it comes from the failed connection; what counts is one line
    // with the usual start.
    EXPECT_THAT(unreachable.output, testing::MatchesRegex("error: [^\n]+\n"));
}

// --kubeconfig and --context pick the file and the context, and the context's namespace is the
// default one, as with kubectl itself.
TEST_F(PluginConventionsTest, kubeconfig_and_context_flags_choose_the_cluster_and_the_default_namespace) {
    auto cluster = testcluster::TestCluster::start();
    // The two NodeOS differ in name and namespace, so the name in the output reveals which default
    // namespace was used.
    cluster.create("nodeoss", "blue", nodeos_json("in-blue", "update", "2.0", 1));
    cluster.create("nodeoss", "default", nodeos_json("in-default", "update", "2.0", 1));
    // The context is added to a copy, which leaves the file that KUBECONFIG names unchanged for
    // the comparison.
    const std::string copy = cluster.work_dir() + "/copy.kubeconfig";
    {
        // The inner block closes both streams, so the copy is on disk before kubectl reads it.
        std::ifstream in(cluster.kubeconfig_path());
        std::ofstream out(copy);
        out << in.rdbuf();
    }
    auto kubectl = [&](std::vector<std::string> arguments) {
        std::vector<std::string> argv{"kubectl", "--kubeconfig", copy};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return ship_test::run_command(argv, plugin_test::plugin_environment(cluster));
    };
    // The names are read from the existing context instead of being assumed. jsonpath prints no
    // newline, so the output can be passed on as an argument unchanged.
    const auto cluster_name = kubectl({"config", "view", "-o", "jsonpath={.contexts[0].context.cluster}"});
    const auto user_name = kubectl({"config", "view", "-o", "jsonpath={.contexts[0].context.user}"});
    // set-context adds the entry without making it current, so blue-ctx takes effect only when
    // --context asks for it.
    ASSERT_EQ(kubectl({"config", "set-context", "blue-ctx", "--cluster", cluster_name.output, "--user",
                       user_name.output, "--namespace", "blue"})
                  .exit_status,
              0);

    // KUBECONFIG points at the original file, whose current context has no namespace.
    const auto plain = kubectl_nodeos(cluster, {"status"});
    EXPECT_THAT(plain.output, HasSubstr("in-default"));
    EXPECT_THAT(plain.output, Not(HasSubstr("in-blue")));
    // Both flags are needed: the context exists in the copy alone, and its namespace blue replaces
    // the default one without any -n.
    const auto chosen = kubectl_nodeos(cluster, {"status", "--kubeconfig", copy, "--context", "blue-ctx"});
    EXPECT_EQ(chosen.exit_status, 0) << chosen.output;
    EXPECT_THAT(chosen.output, HasSubstr("in-blue"));
    EXPECT_THAT(chosen.output, Not(HasSubstr("in-default")));
    // A context that is not in the file must be an error with status 1, not a silent return to the
    // current context.
    const auto unknown = kubectl_nodeos(cluster, {"status", "--kubeconfig", copy, "--context", "nope"});
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_THAT(unknown.output, HasSubstr("context \"nope\" not found"));
}

}  // namespace
