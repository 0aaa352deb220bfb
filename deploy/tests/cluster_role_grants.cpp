/*
 * Flattens a ClusterRole's rules into one map by crossing each rule's groups, resources and verbs;
 * rules naming the same resource add to one set.
 */
#include "cluster_role_grants.hpp"

namespace ship_test {

Grants granted_by(const YAML::Node& cluster_role) {
    Grants granted;
    for (const auto& rule : cluster_role["rules"]) {
        for (const auto& group : rule["apiGroups"]) {
            for (const auto& resource : rule["resources"]) {
                for (const auto& verb : rule["verbs"]) {
                    granted[group.as<std::string>() + "/" + resource.as<std::string>()].insert(verb.as<std::string>());
                }
            }
        }
    }
    return granted;
}

}  // namespace ship_test
