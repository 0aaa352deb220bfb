// Which of a node's pods the drain evicts, as kubectl's filters decide with
// --ignore-daemonsets and --delete-emptydir-data: DaemonSet pods and mirror pods stay (their
// controllers would only put them back, or the kubelet owns them); pods with local storage go
// (the reboot loses that data anyway); a running pod that declares no controller would never
// come back, so it is refused unless the caller allows it. Finished pods go: the server deletes
// them without a budget check.
#pragma once

#include <string>
#include <vector>

#include "pod_facts.hpp"

namespace drain::detail {

enum class PodRole {
    Evict,
    DaemonSetPod,  // left in place
    MirrorPod,     // left in place
    Unmanaged,     // no controller: refused, or evicted when allowed
};

PodRole role_of(const PodFacts& pod);

struct PodSelection {
    std::vector<PodFacts> evict;      // in list order, unmanaged ones included when allowed
    std::vector<PodFacts> left;       // DaemonSet and mirror pods
    std::vector<PodFacts> unmanaged;  // every unmanaged pod, whether allowed or not
};

PodSelection select_pods(const std::vector<PodFacts>& pods, bool evict_unmanaged);

// "cannot evict pods that declare no controller (use --evict-unmanaged): ns/a, ns/b"
std::string unmanaged_refusal(const std::vector<PodFacts>& unmanaged);

// "ns/a, ns/b"
std::string pod_list_text(const std::vector<std::string>& keys);
std::vector<std::string> pod_keys(const std::vector<PodFacts>& pods);

}  // namespace drain::detail
