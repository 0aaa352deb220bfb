// The rollout under mixed faults, end to end: the real operator, one real node agent per node,
// the test cluster, a workload under disruption budgets, images on an HTTPS artefact server and
// faults drawn from a seed. Short by default (CI, also under the sanitizers); `make soak` runs it
// for longer with NODEOS_SOAK_MINUTES and then also judges the operator's memory.
// NODEOS_CHAOS_SEED, NODEOS_CHAOS_ROUNDS, NODEOS_CHAOS_FAULT_SECONDS and NODEOS_CHAOS_NODES change
// the run.
#include "chaos_rollout.hpp"

#include "testcluster/test_cluster.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace chaos {
namespace {

long setting(const char* name, long fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

TEST(ChaosRollout, under_mixed_faults_agents_finish_or_hold_every_node_within_concurrent_and_budgets) {
    const long soak_minutes = setting("NODEOS_SOAK_MINUTES", 0);
    ChaosSettings settings;
    settings.seed = static_cast<std::uint32_t>(setting("NODEOS_CHAOS_SEED", 15));
    settings.rounds = static_cast<int>(setting("NODEOS_CHAOS_ROUNDS", 2));
    settings.faults_per_round = std::chrono::seconds(setting("NODEOS_CHAOS_FAULT_SECONDS", soak_minutes > 0 ? 40 : 25));
    settings.nodes = static_cast<int>(setting("NODEOS_CHAOS_NODES", 6));
    settings.run_for = std::chrono::minutes(soak_minutes);
    settings.operator_binary = testcluster::TestCluster::binary_path("nodeos-operator");
    settings.agent_binary = testcluster::TestCluster::binary_path("nodeos-agent");

    ChaosReport report = run_chaos(settings);
    std::cout << report.summary() << std::flush;

    for (const std::string& failure : report.failures) ADD_FAILURE() << failure;
    if (!report.failures.empty() || !report.verdict.violations.empty()) {
        const std::string kept = ::testing::TempDir() + "nodeos-chaos-operator.log";
        std::ofstream(kept) << report.operator_log;
        std::cout << "the operator's log is kept in " << kept << ", the nodes' folders and agents' logs in "
                  << report.kept_folder << "\n";
    }
    EXPECT_TRUE(report.verdict.violations.empty()) << report.verdict.violations.size() << " violations, the first: "
                                                   << report.verdict.violations.front();
    for (std::size_t i = 0; i < report.verdict.violations.size() && i < 20; ++i)
        std::cout << "  violation: " << report.verdict.violations[i] << "\n";
    EXPECT_GT(report.verdict.marks, 0u);
    EXPECT_GT(report.verdict.finished, 0u) << "no agent finished a node";
    EXPECT_GT(report.verdict.evictions, 0u) << "no drain evicted a pod";
    EXPECT_GT(report.fleet.reboots, 0u) << "no node rebooted";
    EXPECT_GT(report.images.corrupted_answers, 0u) << "no agent met a corrupted image";
    for (FaultKind kind : all_fault_kinds)
        EXPECT_GT(report.injected[kind], 0u) << fault_kind_name(kind) << " never took effect";
    if (soak_minutes > 0) {
        ASSERT_TRUE(report.rss_after_warm_up_kib && report.rss_at_end_kib);
        EXPECT_LE(*report.rss_at_end_kib * 10, *report.rss_after_warm_up_kib * 11)
            << "resident memory grew from " << *report.rss_after_warm_up_kib << " KiB after warm-up to "
            << *report.rss_at_end_kib << " KiB";
    }
}

}  // namespace
}  // namespace chaos
