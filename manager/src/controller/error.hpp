// Error: the controller's one failure type, with exactly four cases, their display texts and
// their debug texts ("<Case>(<payload debug>)").
#pragma once

#include <string>
#include <variant>

#include "cluster/cluster_error.hpp"

namespace controller {

struct KubeError { cluster::ClusterError error; };       // "Kubernetes reported error: " + display
struct NamespaceNotFound { std::string name; };         // "Namespace not found for NodeOS " + name
struct CountNodesError { std::string text; };           // "Failed to count nodes: " + text
struct NodeValueError { std::string text; };            // "Failed to set value: " + text

class Error {
public:
    using Case = std::variant<KubeError, NamespaceNotFound, CountNodesError, NodeValueError>;

    Error(Case value) : case_(std::move(value)) {}                         // NOLINT: implicit by design
    Error(cluster::ClusterError error) : case_(KubeError{std::move(error)}) {}  // NOLINT: the conversion

    const Case& value() const { return case_; }
    std::string display() const;
    std::string debug() const;

private:
    Case case_;
};

}  // namespace controller
