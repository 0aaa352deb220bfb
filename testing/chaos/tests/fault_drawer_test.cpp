/*
 * Tests the source of random faults for chaos runs. One test shows that a seed fixes the whole
 * sequence of faults and pauses. The other draws a long run from one seed and checks the shape of
 * each fault, how soon the kinds have been seen, and that no drawn rule can catch the requests the
 * harness itself relies on.
 */
#include "fault_drawer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace chaos {
namespace {

TEST(FaultDrawer, the_same_seed_draws_the_same_faults_and_pauses) {
    auto record = [](FaultDrawer& drawer) {
        std::string run;
        for (int i = 0; i < 50; ++i) {
            DrawnFault fault = drawer.next();
            // The recorded line joins kind, rule, downtime and the pause that follows, so a
            // difference in any one of them makes two runs unequal.
            run += std::string(fault_kind_name(fault.kind)) + fault.rule_json + std::to_string(fault.down_for.count()) +
                   "/" + std::to_string(drawer.pause().count()) + "\n";
        }
        return run;
    };
    FaultDrawer first(7), second(7), other(8);
    const std::string first_run = record(first), second_run = record(second), other_run = record(other);
    EXPECT_EQ(first_run, second_run);
    EXPECT_NE(first_run, other_run);
}

TEST(FaultDrawer, every_kind_comes_within_one_bag_and_no_rule_reaches_what_the_harness_observes) {
    // The harness reads progress through cluster-wide NodeInstance lists and the admin endpoint; a
    // rule path is a prefix, so none may be a prefix of these.
    const std::vector<std::string> observed{"/apis/upgrade.nodeos.dev/v1/nodeinstances", "/testcluster/faults",
                                            "/testcluster/history"};
    FaultDrawer drawer(15);
    std::set<FaultKind> kinds;
    std::set<std::string> paths;
    for (int i = 0; i < 240; ++i) {
        DrawnFault fault = drawer.next();
        // Only the first 12 draws count towards the kinds, although 240 are made; the later ones
        // serve the checks on rules and paths.
        if (i < 12) kinds.insert(fault.kind);
        if (fault.kind == FaultKind::Restart || fault.kind == FaultKind::AgentKill) {
            EXPECT_TRUE(fault.rule_json.empty());
            EXPECT_LE(fault.down_for.count(), 1500);
            if (!fault.kill_after.empty()) {
                EXPECT_NE(std::ranges::find(kill_after_steps, fault.kill_after), kill_after_steps.end());
            }
            // These kinds carry no rule, and parsing an empty text as JSON would throw.
            continue;
        }
        SCOPED_TRACE(fault.rule_json);
        const boost::json::object rule = boost::json::parse(fault.rule_json).as_object();
        const std::string path(rule.at("path").as_string());
        paths.insert(std::string(rule.at("method").as_string()) + " " + path);
        EXPECT_TRUE(path.starts_with("/api/v1/") || path.starts_with("/apis/upgrade.nodeos.dev/v1/")) << path;
        // The observed path is tested against the rule's path, not the reverse: a rule for
        // /apis/upgrade.nodeos.dev/v1/ would match the first observed path and fail here.
        for (const std::string& target : observed) EXPECT_FALSE(target.starts_with(path)) << target;
        EXPECT_EQ(fault.close_watches, rule.contains("watch") && rule.at("watch").as_bool());
        if (fault.kind == FaultKind::Slow) {
            EXPECT_LE(rule.at("delay_ms").as_int64(), 3000);
        }
    }
    EXPECT_EQ(kinds.size(), all_fault_kinds.size());
    // The agents' own requests are aimed at too: their evictions and their Node's cordon.
    EXPECT_TRUE(paths.contains("POST /api/v1/namespaces/"));
    EXPECT_TRUE(paths.contains("PATCH /api/v1/nodes/"));
}

}  // namespace
}  // namespace chaos
