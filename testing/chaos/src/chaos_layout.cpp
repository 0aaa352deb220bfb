/*
 * Splits a number of nodes over the update, rollback and check namespaces and derives the target
 * version of each namespace for a round.
 */
#include "chaos_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace chaos {

// For 12 nodes this gives 6, 4 and 2 nodes with concurrent 4, 2 and 1. Each share is at least one,
// so the total can exceed the request: 2 nodes become 1, 1 and 1.
std::vector<Namespace> layout(int nodes) {
    const int update = (nodes + 1) / 2;
    const int rollback = std::max(1, nodes / 3);
    const int check = std::max(1, nodes - update - rollback);
    std::vector<Namespace> spaces{{"chaos-update", "update", std::max(1, update * 2 / 3), {}},
                                  {"chaos-rollback", "rollback", std::max(1, rollback / 2), {}},
                                  {"chaos-check", "check", 1, {}}};
    // A node's name is unique across namespaces, as a Node's is in a cluster.
    int next = 1;
    for (auto [space, count] : {std::pair{&spaces[0], update}, {&spaces[1], rollback}, {&spaces[2], check}})
        for (int i = 0; i < count; ++i) space->nodes.push_back(fmt::format("node-{:02}", next++));
    return spaces;
}

std::vector<std::string> all_nodes(const std::vector<Namespace>& spaces) {
    std::vector<std::string> nodes;
    for (const Namespace& space : spaces) nodes.insert(nodes.end(), space.nodes.begin(), space.nodes.end());
    return nodes;
}

bool rolls_out(const Namespace& space) { return space.opstype != "check"; }

// Round 1 gives "2.0" for update and "0.1" for rollback, round 2 "3.0" and "0.2", on either side
// of the seeded "1.0". The check target stays the same in every round.
std::string target_of(const Namespace& space, int round) {
    if (space.opstype == "update") return fmt::format("{}.0", round + 1);
    if (space.opstype == "rollback") return fmt::format("0.{}", round);
    return "9.9";
}

}  // namespace chaos
