#include "fault_drawer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <set>

namespace chaos {
namespace {

TEST(FaultDrawer, the_same_seed_draws_the_same_faults_and_pauses) {
    auto record = [](FaultDrawer& drawer) {
        std::string run;
        for (int i = 0; i < 50; ++i) {
            DrawnFault fault = drawer.next();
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

TEST(FaultDrawer, every_kind_comes_within_ten_faults_and_every_rule_spares_the_node_agents) {
    FaultDrawer drawer(15);
    std::set<FaultKind> kinds;
    for (int i = 0; i < 200; ++i) {
        DrawnFault fault = drawer.next();
        if (i < 10) kinds.insert(fault.kind);
        if (fault.kind == FaultKind::Restart) {
            EXPECT_TRUE(fault.rule_json.empty());
            EXPECT_LE(fault.down_for.count(), 1500);
            continue;
        }
        SCOPED_TRACE(fault.rule_json);
        const boost::json::object rule = boost::json::parse(fault.rule_json).as_object();
        // The agents list across all namespaces and write with PUT; a rule must name a method
        // and a path the operator alone uses.
        const std::string method(rule.at("method").as_string());
        const std::string path(rule.at("path").as_string());
        EXPECT_TRUE(method == "GET" || method == "PATCH") << method;
        EXPECT_TRUE(path.starts_with("/apis/upgrade.nodeos.dev/v1/namespaces/") || path == "/apis/upgrade.nodeos.dev/v1/nodeoss")
            << path;
        EXPECT_EQ(fault.close_watches, rule.contains("watch") && rule.at("watch").as_bool());
        if (fault.kind == FaultKind::Slow) {
            EXPECT_LE(rule.at("delay_ms").as_int64(), 3000);
        }
    }
    EXPECT_EQ(kinds.size(), all_fault_kinds.size());
}

}  // namespace
}  // namespace chaos
