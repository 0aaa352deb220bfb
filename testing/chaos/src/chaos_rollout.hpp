// One chaos run: the real operator and one real node agent per node against the test cluster,
// with three namespaces of nodes (an update, a rollback and a check), a workload of pods under
// disruption budgets spread over the nodes, and images on an HTTPS artefact server, while faults
// drawn from a seed come in: API faults for the operator's and the agents' requests, server
// restarts, agents killed at random points, cut and corrupted image transfers. A run is a sequence
// of rounds; each gives the update and rollback NodeOS a new target, lets faults come for a while,
// stops them and waits for both rollouts to be at rest: every node idle at its target or held
// failed, or held nodes filling `concurrent` (node_outcome.hpp); held nodes are then released, as
// an administrator would, before the next round. The
// outcome is judged from the server's change history (history_judge.hpp), the installers' logs
// (install_judge.hpp) and the operator process itself (it must never end; its memory is sampled).
#pragma once

#include "fault_drawer.hpp"
#include "history_judge.hpp"
#include "image_shelf.hpp"
#include "node_fleet.hpp"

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
    std::chrono::seconds settle_limit{90};          // after the faults stop, every rollout at rest within this
    int nodes = 6;                                  // split over the update, rollback and check namespaces
    std::string operator_binary;
    std::string agent_binary;
};

struct ChaosReport {
    std::map<FaultKind, std::size_t> injected;      // faults that took effect, by kind
    std::map<FaultKind, std::size_t> unused;        // rule requests posted but never reached
    int rounds = 0;
    std::vector<std::chrono::seconds> round_times;  // from the new targets to every rollout at rest
    std::size_t released = 0;                       // held nodes released between rounds
    std::size_t installs = 0;                       // installer runs logged
    std::size_t pods_made = 0;                      // by the workload controller, replacing evicted ones
    FleetCounts fleet;
    ImageFaultCounts images;
    Verdict verdict;
    std::vector<std::string> failures;              // rounds that did not finish, the operator ending
    std::optional<std::size_t> rss_after_warm_up_kib;  // after the first round
    std::optional<std::size_t> rss_at_end_kib;
    std::chrono::seconds took{0};
    std::string operator_log;                       // the operator's whole standard output
    std::string kept_folder;                        // the nodes' folders and agents' logs, kept when anything failed

    std::string summary() const;
};

ChaosReport run_chaos(const ChaosSettings& settings);

}  // namespace chaos
