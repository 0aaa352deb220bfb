// The field selectors of each kind, as the real server defines them: which field labels a list or
// watch may name (the field-label conversions of pkg/apis/core/v1/conversion.go, and apimachinery's
// default metadata.name / metadata.namespace for every other kind), and the values an object
// offers for them (ToSelectableFields of the pod and node registries).
//
// Pods: metadata.name, metadata.namespace, spec.nodeName (also as the old alias spec.host),
// spec.restartPolicy, spec.schedulerName, spec.serviceAccountName, spec.hostNetwork, status.phase,
// status.podIP, status.podIPs (accepted but never filled in, so it reads as ""),
// status.nominatedNodeName. Nodes: metadata.name and spec.unschedulable ("true"/"false"). Any
// other label of a pod or node is refused with `field label not supported: <label>`.
#pragma once

#include "api_types.hpp"
#include "selectors.hpp"

#include <boost/json/value.hpp>

namespace testcluster {

FieldSelector::LabelCheck field_label_check(Resource resource);

// The selectable fields of a stored object of `resource`.
FieldSet selectable_fields(Resource resource, const boost::json::value& object);

}  // namespace testcluster
