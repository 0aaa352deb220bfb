// The shape of a chaos run's cluster: three namespaces of nodes (one that updates, one that rolls
// back, one that only checks), which nodes belong to each, the `concurrent` of each NodeOS, the
// version every node runs at first, and the target each round sets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace chaos {

struct Namespace {
    std::string name;
    std::string opstype;
    int concurrent;
    std::vector<std::string> nodes;
};

inline constexpr std::string_view seeded_version = "1.0";

// Half the nodes update, a third roll back, the rest (at least one) only check.
std::vector<Namespace> layout(int nodes);
std::vector<std::string> all_nodes(const std::vector<Namespace>& spaces);
bool rolls_out(const Namespace& space);
// Each round asks for a version no node has had before, so "never marked again once at the
// target" holds per round without any bookkeeping across rounds.
std::string target_of(const Namespace& space, int round);

}  // namespace chaos
