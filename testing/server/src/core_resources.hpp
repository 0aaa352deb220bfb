// The server-side rules of the built-in kinds this server stores (core v1 nodes and pods,
// policy/v1 poddisruptionbudgets, apps/v1 daemonsets), as their registries' strategies and the
// default admission plugins apply them. Objects of these kinds are otherwise stored as sent: there
// is no schema, so nothing is pruned, validated, or given the zero values a typed Go object always
// serialises (e.g. a node's status.nodeInfo fields are absent until written, not "").
//
// On create:
// - Node: kept as sent, status included (nodes may be created with their status, as the kubelet
//   registers them); TaintNodesByCondition admission adds the taint
//   node.kubernetes.io/not-ready:NoSchedule, which no node-lifecycle controller removes here.
// - Pod: status reset to {phase: Pending, qosClass}; the defaults of the pod type (restartPolicy
//   Always, dnsPolicy ClusterFirst, schedulerName default-scheduler,
//   terminationGracePeriodSeconds 30, securityContext {}, enableServiceLinks true; per container
//   imagePullPolicy, terminationMessagePath, terminationMessagePolicy, resources {}) and of the
//   admission plugins ServiceAccount (serviceAccountName/serviceAccount "default"; the projected
//   token volume it also mounts is not added), Priority (priority 0, preemptionPolicy
//   PreemptLowerPriority) and DefaultTolerationSeconds (not-ready and unreachable NoExecute for
//   300 s).
// - PodDisruptionBudget: status reset to the four counters at 0, generation 1.
// - DaemonSet: status reset to its four counters at 0, generation 1, revisionHistoryLimit 10 and
//   the RollingUpdate strategy; no controller ever creates its pods.
// On every write a node's spec.unschedulable false is left out (omitempty). A pod's spec may change
// only in container and init container images, activeDeadlineSeconds, tolerations and
// terminationGracePeriodSeconds (422 Forbidden otherwise; the real message also carries a diff of
// the two specs, left out here). metadata.generation moves with spec changes of PDBs and
// DaemonSets; nodes and pods (before 1.33) have none.
#pragma once

#include "api_types.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace testcluster {

bool builtin_has_generation(Resource resource);

void prepare_builtin_create(Resource resource, boost::json::value& object);

// Applied to every object a write stores.
void normalize_builtin(Resource resource, boost::json::value& object);

// The refusal of a main-resource update the kind does not allow, if any.
std::optional<ApiResponse> check_builtin_update(Resource resource, std::string_view name, const boost::json::value& current,
                                                const boost::json::value& next);

// Whether an update moves metadata.generation (for kinds that have one).
bool builtin_generation_moves(const boost::json::value& current, const boost::json::value& next);

// A pod's QoS class from its containers' resources: BestEffort, Burstable or Guaranteed.
std::string pod_qos_class(const boost::json::value& pod);

}  // namespace testcluster
