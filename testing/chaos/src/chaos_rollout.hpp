// One chaos run: the real operator against the test cluster with three namespaces of simulated
// nodes (an update, a rollback and a check), while faults drawn from a seed come in. A run is a
// sequence of rounds; each round gives the update and rollback NodeOS a new target version, lets
// faults come for a while, stops them and waits for every node of those two namespaces to be idle
// at its target. The outcome is judged from the server's change history (see history_judge.hpp)
// and from the operator process itself (it must never end; its memory is sampled).
#pragma once

#include "fault_drawer.hpp"
#include "history_judge.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace chaos {

struct ChaosSettings {
    std::uint32_t seed = 15;
    int rounds = 2;                                 // at least this many rounds
    std::chrono::seconds run_for{0};                // and more rounds until this much time has passed
    std::chrono::seconds faults_per_round{30};
    std::chrono::seconds settle_limit{60};          // after the faults stop, every node at its target within this
    int nodes = 20;                                 // per namespace
    std::chrono::milliseconds agent_work_time{1000};
    std::string operator_binary;
};

struct ChaosReport {
    std::map<FaultKind, std::size_t> injected;      // faults that took effect, by kind
    std::map<FaultKind, std::size_t> unused;        // rule requests posted but never reached
    int rounds = 0;
    std::size_t finished_by_agents = 0;
    Verdict verdict;
    std::vector<std::string> failures;              // rounds that did not finish, the operator ending
    std::optional<std::size_t> rss_after_warm_up_kib;  // after the first round
    std::optional<std::size_t> rss_at_end_kib;
    std::chrono::seconds took{0};
    std::string operator_log;                       // the operator's whole standard output

    std::string summary() const;
};

ChaosReport run_chaos(const ChaosSettings& settings);

}  // namespace chaos
