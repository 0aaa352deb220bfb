// The pods/eviction subresource (POST .../namespaces/NS/pods/NAME/eviction with a policy/v1 or
// policy/v1beta1 Eviction), deciding as pkg/registry/core/pod/storage/eviction.go does:
//
// 1. the Eviction's namespace (an empty one is the URL's) and name must be the URL's (400);
//    dryRun of the query and of deleteOptions must agree (500); the 1.32 option
//    ignoreStoreReadErrorWithClusterBreakingPotential is refused (422);
// 2. the pod must exist (404);
// 3. a Pending, Succeeded, Failed or terminating pod is deleted without looking at budgets (a
//    Pending one with its resourceVersion as precondition, conflicts retried up to 20 times);
// 4. the budgets of the namespace whose selector matches the pod: none, the pod is deleted; two
//    or more, 500;
// 5. a pod that is not Ready is deleted without taking a disruption when the budget's
//    unhealthyPodEvictionPolicy is AlwaysAllow, or when currentHealthy >= desiredHealthy > 0
//    (with the pod's resourceVersion as precondition: a conflict is the 429 below);
// 6. otherwise the budget must allow a disruption: observedGeneration behind generation is a 429
//    "still being processed" with Retry-After 10; disruptionsAllowed below 0 is 403, more than 2000
//    disruptedPods 403; 0 is the 429 whose cause (reason DisruptionBudget) says "needs D healthy
//    pods and has C currently". Else disruptionsAllowed goes down by one (DisruptionAllowed turns
//    False at 0) and disruptedPods records the pod, written as kube-apiserver's loopback client;
// 7. the pod gets the condition DisruptionTarget (EvictionByEvictionAPI) and is deleted
//    (pod_deletion.hpp), answered with 201 and a Success Status.
// A dry run decides the same and changes nothing.
#pragma once

#include "api_types.hpp"
#include "disruption_controller.hpp"
#include "object_store.hpp"
#include "pod_deletion.hpp"
#include "schema_rules.hpp"

#include <string>

namespace testcluster {

struct EvictionParts {
    ObjectStore& store;
    const ObjectRules& rules;
    PodDeletion& deletion;
    DisruptionController& controller;
};

ApiResponse evict(EvictionParts parts, const std::string& ns, const std::string& name, const ApiRequest& request);

}  // namespace testcluster
