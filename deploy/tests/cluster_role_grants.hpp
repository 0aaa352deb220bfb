// What a ClusterRole allows, in the form the tests compare with the operator's requests.
#pragma once

#include <map>
#include <set>
#include <string>

#include <yaml-cpp/yaml.h>

namespace ship_test {

using Grants = std::map<std::string, std::set<std::string>>;  // "group/resource" -> verbs

// Every verb the role's rules grant, by API group and resource.
Grants granted_by(const YAML::Node& cluster_role);

}  // namespace ship_test
