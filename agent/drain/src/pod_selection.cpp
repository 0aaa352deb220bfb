/*
 * Sorts a node's pods into those to evict, those to leave and those without a controller, and
 * words the refusal for the last. select_pods takes each pod's role from role_of and keeps list
 * order.
 */
#include "pod_selection.hpp"

namespace drain::detail {

PodRole role_of(const PodFacts& pod) {
    // A DaemonSet's finished pod is not put back by its controller, so it may go like any other.
    const bool daemon_set = pod.controller && pod.controller->kind == "DaemonSet" &&
                            pod.controller->api_version == "apps/v1";
    // The order of the tests matters. A finished DaemonSet pod falls through to Evict unless it is
    // a mirror pod, and a running mirror pod without a controller is left, not counted as
    // unmanaged.
    if (daemon_set && !pod.finished()) return PodRole::DaemonSetPod;
    if (pod.mirror) return PodRole::MirrorPod;
    if (!pod.controller && !pod.finished()) return PodRole::Unmanaged;
    return PodRole::Evict;
}

PodSelection select_pods(const std::vector<PodFacts>& pods, bool evict_unmanaged) {
    PodSelection selection;
    for (const auto& pod : pods) {
        switch (role_of(pod)) {
            case PodRole::Evict: selection.evict.push_back(pod); break;
            case PodRole::DaemonSetPod:
            case PodRole::MirrorPod: selection.left.push_back(pod); break;
            case PodRole::Unmanaged:
                selection.unmanaged.push_back(pod);
                // An allowed pod is then in both lists, so their sizes can't be added up to a pod
                // count.
                if (evict_unmanaged) selection.evict.push_back(pod);
                break;
        }
    }
    return selection;
}

std::string pod_list_text(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) {
        if (!text.empty()) text += ", ";
        text += key;
    }
    return text;
}

std::vector<std::string> pod_keys(const std::vector<PodFacts>& pods) {
    std::vector<std::string> keys;
    keys.reserve(pods.size());
    for (const auto& pod : pods) keys.push_back(pod.key());
    return keys;
}

std::string unmanaged_refusal(const std::vector<PodFacts>& unmanaged) {
    return "cannot evict pods that declare no controller (use --evict-unmanaged): " + pod_list_text(pod_keys(unmanaged));
}

}  // namespace drain::detail
