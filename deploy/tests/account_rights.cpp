#include "account_rights.hpp"

#include "cluster_role_grants.hpp"

namespace ship_test {
namespace {

std::string text(const YAML::Node& node) { return node ? node.as<std::string>("") : std::string(); }

bool names_account(const YAML::Node& binding, const std::string& account_namespace, const std::string& account_name) {
    for (const auto& subject : binding["subjects"]) {
        const std::string kind = text(subject["kind"]);
        const std::string name = text(subject["name"]);
        if (kind == "ServiceAccount" && name == account_name && text(subject["namespace"]) == account_namespace) return true;
        if (kind == "User" && name == "system:serviceaccount:" + account_namespace + ":" + account_name) return true;
        if (kind == "Group" && (name == "system:serviceaccounts" || name == "system:serviceaccounts:" + account_namespace ||
                                name == "system:authenticated"))
            return true;
    }
    return false;
}

}  // namespace

void RbacStore::apply(const std::vector<YAML::Node>& objects) {
    for (const YAML::Node& object : objects)
        objects_[{text(object["kind"]), text(object["metadata"]["namespace"]), text(object["metadata"]["name"])}] = object;
}

const YAML::Node* RbacStore::find(const std::string& kind, const std::string& ns, const std::string& name) const {
    const auto found = objects_.find({kind, ns, name});
    return found == objects_.end() ? nullptr : &found->second;
}

bool RbacStore::role_grants(const YAML::Node& role_ref, const std::string& binding_namespace, const std::string& verb,
                            const std::string& group_resource) const {
    const std::string kind = text(role_ref["kind"]);
    // A Role is found in the binding's namespace; a ClusterRole is cluster-scoped.
    const YAML::Node* role = find(kind, kind == "Role" ? binding_namespace : "", text(role_ref["name"]));
    if (role == nullptr) return false;
    const Grants granted = granted_by(*role);
    const auto verbs = granted.find(group_resource);
    return verbs != granted.end() && verbs->second.contains(verb);
}

bool RbacStore::allows(const std::string& account_namespace, const std::string& account_name, const std::string& verb,
                       const std::string& group_resource, const std::string& ns) const {
    for (const auto& [key, binding] : objects_) {
        const auto& [kind, binding_namespace, name] = key;
        const bool applies = kind == "ClusterRoleBinding" || (kind == "RoleBinding" && !ns.empty() && binding_namespace == ns);
        if (applies && names_account(binding, account_namespace, account_name) &&
            role_grants(binding["roleRef"], binding_namespace, verb, group_resource))
            return true;
    }
    return false;
}

}  // namespace ship_test
