// What a service account may do, decided from RBAC objects as the API server's authorizer decides
// it: through the ClusterRoleBindings (cluster-wide) and the RoleBindings of the request's
// namespace that name the account, its namespace's service-account group, or every service
// account, and the rules of the roles they refer to. Wildcards and resourceNames are not
// evaluated: the shipped roles use none (AgentRbac checks their rules verb by verb).
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace ship_test {

// The objects a cluster holds after a series of applies: one per kind, namespace and name, the
// later apply replacing the earlier one of the same key, as `kubectl apply` replaces the rules and
// subjects (atomic lists) of a same-named role or binding.
class RbacStore {
public:
    void apply(const std::vector<YAML::Node>& objects);

    // `group_resource` as granted_by writes it: "group/resource[/subresource]" ("/pods/eviction").
    // `ns` is empty for a cluster-scoped request.
    bool allows(const std::string& account_namespace, const std::string& account_name, const std::string& verb,
                const std::string& group_resource, const std::string& ns) const;

private:
    using Key = std::tuple<std::string, std::string, std::string>;  // kind, namespace, name
    const YAML::Node* find(const std::string& kind, const std::string& ns, const std::string& name) const;
    bool role_grants(const YAML::Node& role_ref, const std::string& binding_namespace, const std::string& verb,
                     const std::string& group_resource) const;

    std::map<Key, YAML::Node> objects_;
};

}  // namespace ship_test
