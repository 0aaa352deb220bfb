/*
 * Gives built-in objects the defaults and initial status that a cluster would add, and decides
 * which pod updates are allowed. Creation fills in only what is absent, replaces any status the
 * client sent and ends with the normalization that is also available separately. A pod update is
 * judged by undoing its permitted changes and comparing the rest with the stored spec. The
 * functions keep no state between calls; they work on the JSON they are given.
 */
#include "core_resources.hpp"

#include "api_status.hpp"
#include "json_member.hpp"

#include <boost/json.hpp>

namespace testcluster {

namespace json = boost::json;

namespace {

constexpr std::string_view forbidden_pod_update =
    "Forbidden: pod updates may not change fields other than `spec.containers[*].image`,"
    "`spec.initContainers[*].image`,`spec.activeDeadlineSeconds`,`spec.tolerations` (only additions to existing "
    "tolerations),`spec.terminationGracePeriodSeconds` (allow it to be set to 1 if it was previously negative)";

// Returns the member as an object, creating it when absent and replacing it when it has another
// type, null included. The reference points into `object`, so a later insertion there may
// invalidate it.
json::object& object_member(json::object& object, std::string_view key) {
    json::value& member = object[key];
    if (!member.is_object()) member = json::object{};
    return member.as_object();
}

// Only an absent key gets the default; a key given as null counts as present and stays.
void set_default(json::object& object, std::string_view key, json::value value) {
    if (!object.contains(key)) object[key] = std::move(value);
}

// Always, when the image names no tag or the tag latest; else IfNotPresent (a digest counts as
// a tag).
std::string_view default_pull_policy(std::string_view image) {
    if (image.find('@') != std::string_view::npos) return "IfNotPresent";
    // The tag is sought after the last slash, so that a registry's port is not taken for one:
    // "localhost:5000/app" leaves "app", which has no tag and gives Always, while
    // "localhost:5000/app:1.2" gives IfNotPresent.
    std::string_view last = image.substr(image.rfind('/') == std::string_view::npos ? 0 : image.rfind('/') + 1);
    auto colon = last.find(':');
    if (colon == std::string_view::npos || last.substr(colon + 1) == "latest") return "Always";
    return "IfNotPresent";
}

// Fills in each container of the list in place. A missing list, one that isn't an array, and items
// that aren't objects are left as they are.
void default_containers(json::object& spec, std::string_view key) {
    json::value* containers = spec.if_contains(key);
    if (!containers || !containers->is_array()) return;
    for (json::value& item : containers->as_array()) {
        json::object* container = item.if_object();
        if (!container) continue;
        set_default(*container, "imagePullPolicy", json::string(default_pull_policy(string_member(*container, "image"))));
        set_default(*container, "terminationMessagePath", "/dev/termination-log");
        set_default(*container, "terminationMessagePolicy", "File");
        set_default(*container, "resources", json::object{});
    }
}

// Looks at the key alone: a toleration for the same key with another effect or duration counts too
// and keeps the default from being added.
bool tolerates(const json::array& tolerations, std::string_view key) {
    for (const json::value& item : tolerations)
        if (const json::object* toleration = item.if_object(); toleration && string_member(*toleration, "key") == key)
            return true;
    return false;
}

// Applies the plain defaults first, then the steps that admission plugins do in a cluster, and the
// status last. The order matters where one value is derived from another, as with the service
// account and the QoS class.
void prepare_pod(json::object& pod) {
    json::object& spec = object_member(pod, "spec");
    set_default(spec, "restartPolicy", "Always");
    set_default(spec, "terminationGracePeriodSeconds", 30);
    set_default(spec, "dnsPolicy", "ClusterFirst");
    set_default(spec, "securityContext", json::object{});
    set_default(spec, "schedulerName", "default-scheduler");
    set_default(spec, "enableServiceLinks", true);
    default_containers(spec, "containers");
    default_containers(spec, "initContainers");
    // ServiceAccount admission; the v1 form mirrors it in the deprecated serviceAccount.
    if (const json::value* given = spec.if_contains("serviceAccount"); given && given->is_string())
        set_default(spec, "serviceAccountName", *given);
    // Takes effect only when neither form was given. A given serviceAccountName wins over
    // serviceAccount, which the next line overwrites in any case, so the two always agree.
    set_default(spec, "serviceAccountName", "default");
    spec["serviceAccount"] = spec["serviceAccountName"];
    // Priority admission, without a priority class.
    set_default(spec, "priority", 0);
    set_default(spec, "preemptionPolicy", "PreemptLowerPriority");
    // DefaultTolerationSeconds admission.
    json::value& tolerations = spec["tolerations"];
    // A null or otherwise unusable value is replaced too, since the loop below appends to an
    // array.
    if (!tolerations.is_array()) tolerations = json::array{};
    // A pod without tolerations of its own ends up with two, each letting it stay 300 seconds on a
    // node that is not ready or unreachable.
    for (std::string_view key : {"node.kubernetes.io/not-ready", "node.kubernetes.io/unreachable"})
        if (!tolerates(tolerations.as_array(), key))
            tolerations.as_array().push_back(json::object{
                {"key", key}, {"operator", "Exists"}, {"effect", "NoExecute"}, {"tolerationSeconds", 300}});
    // pod_qos_class takes a JSON value rather than an object, so it gets a copy.
    json::value pod_value = pod;
    // Assigning the whole object drops any status from the client. Adding the member may move the
    // others, so `spec` and `tolerations` must not be used after this.
    pod["status"] = json::object{{"phase", "Pending"}, {"qosClass", pod_qos_class(pod_value)}};
}

// A new node starts out tainted as not ready, which keeps pods that don't tolerate the taint from
// being scheduled there.
void prepare_node(json::object& node) {
    json::object& spec = object_member(node, "spec");
    json::value& taints = spec["taints"];
    if (!taints.is_array()) taints = json::array{};
    // Key and effect must both match for the taint to count as present: the same key with
    // NoExecute does not stop the NoSchedule one from being added.
    for (const json::value& item : taints.as_array())
        if (const json::object* taint = item.if_object();
            taint && string_member(*taint, "key") == "node.kubernetes.io/not-ready" &&
            string_member(*taint, "effect") == "NoSchedule")
            return;
    taints.as_array().push_back(json::object{{"key", "node.kubernetes.io/not-ready"}, {"effect", "NoSchedule"}});
}

// The spec with what a pod update may change taken from `current`.
json::value munged_pod_spec(const json::value& current_spec, const json::value& next_spec) {
    // Without two objects there is nothing to undo, and the caller's comparison becomes plain
    // equality.
    if (!current_spec.is_object() || !next_spec.is_object()) return next_spec;
    json::object munged = next_spec.as_object();
    const json::object& old = current_spec.as_object();
    for (std::string_view key : {"containers", "initContainers"}) {
        json::value* next_list = munged.if_contains(key);
        const json::value* old_list = old.if_contains(key);
        if (!next_list || !old_list || !next_list->is_array() || !old_list->is_array()) continue;
        // Containers are paired by position. When the counts differ the new list stays as it is,
        // so the comparison fails and the update is refused.
        if (next_list->as_array().size() != old_list->as_array().size()) continue;
        for (std::size_t i = 0; i < next_list->as_array().size(); ++i) {
            json::object* container = next_list->as_array()[i].if_object();
            const json::object* old_container = old_list->as_array()[i].if_object();
            if (!container || !old_container) continue;
            // An image the old container lacks is erased rather than kept, or it would count as a
            // difference. With image a:1 stored and a:2 sent, the copy holds a:1 again and only
            // other changes remain visible.
            if (const json::value* image = old_container->if_contains("image"))
                (*container)["image"] = *image;
            else
                container->erase("image");
        }
    }
    // The same rule for whole members of the spec: take the old value, or erase the key if there
    // was none.
    for (std::string_view key : {"activeDeadlineSeconds", "tolerations", "terminationGracePeriodSeconds"}) {
        if (const json::value* value = old.if_contains(key))
            munged[key] = *value;
        else
            munged.erase(key);
    }
    return munged;
}

// Makes chained lookups possible without checks: a missing key or a value that isn't an object
// gives a shared null. Otherwise the reference points into `object`, which must outlive its use.
const json::value& member_or_null(const json::value& object, std::string_view key) {
    static const json::value null;
    const json::value* value = object.is_object() ? object.as_object().if_contains(key) : nullptr;
    return value ? *value : null;
}

// Tells whether the name is listed, whatever its value; a null entry counts as declared.
bool has_resource(const json::object& resources, std::string_view list, std::string_view name) {
    const json::value* map = resources.if_contains(list);
    return map && map->is_object() && map->as_object().contains(name);
}

}  // namespace

bool builtin_has_generation(Resource resource) {
    return resource == Resource::PodDisruptionBudget || resource == Resource::DaemonSet;
}

// `object` must hold a JSON object, since as_object() throws on anything else. Kinds without a
// case get no defaults but still pass through the normalization at the end.
void prepare_builtin_create(Resource resource, json::value& object) {
    json::object& top = object.as_object();
    switch (resource) {
        case Resource::Pod: prepare_pod(top); break;
        case Resource::Node: prepare_node(top); break;
        case Resource::PodDisruptionBudget:
            // The counters start at zero, so a new budget allows no disruptions until its status
            // is updated.
            top["status"] = json::object{{"currentHealthy", 0}, {"desiredHealthy", 0}, {"disruptionsAllowed", 0}, {"expectedPods", 0}};
            break;
        case Resource::DaemonSet: {
            json::object& spec = object_member(top, "spec");
            set_default(spec, "revisionHistoryLimit", 10);
            // The strategy is defaulted only as a whole: one that names just a type stays without
            // rollingUpdate.
            set_default(spec, "updateStrategy",
                        json::object{{"type", "RollingUpdate"}, {"rollingUpdate", {{"maxUnavailable", 1}, {"maxSurge", 0}}}});
            top["status"] = json::object{{"currentNumberScheduled", 0}, {"desiredNumberScheduled", 0},
                                         {"numberMisscheduled", 0}, {"numberReady", 0}};
            break;
        }
        default: break;
    }
    normalize_builtin(resource, object);
}

// Removes `unschedulable` from a node when it is false, so that false and absent are stored alike;
// true is kept. It changes nothing the second time it runs.
void normalize_builtin(Resource resource, json::value& object) {
    if (resource != Resource::Node) return;
    json::value* spec = object.as_object().if_contains("spec");
    if (!spec || !spec->is_object()) return;
    const json::value* unschedulable = spec->as_object().if_contains("unschedulable");
    if (unschedulable && unschedulable->is_bool() && !unschedulable->as_bool()) spec->as_object().erase("unschedulable");
}

// Returns nullopt when the update may go ahead and the finished error response when it may not.
// Only the specs are compared, so changes to metadata or status pass here, as does any update of
// another kind.
std::optional<ApiResponse> check_builtin_update(Resource resource, std::string_view name, const json::value& current,
                                                const json::value& next) {
    if (resource != Resource::Pod) return std::nullopt;
    const json::value& old_spec = member_or_null(current, "spec");
    // Equality after the permitted fields have been put back means that nothing else changed. A
    // member the server defaulted and the client left out counts as a change, unless it is one of
    // those put back.
    if (munged_pod_spec(old_spec, member_or_null(next, "spec")) == old_spec) return std::nullopt;
    return invalid(resource, name, {FieldCause{"FieldValueForbidden", "spec", std::string(forbidden_pod_update)}});
}

// Compares the specs by value, so a different order of object keys does not move the generation.
// Two objects without a spec count as equal.
bool builtin_generation_moves(const json::value& current, const json::value& next) {
    return member_or_null(current, "spec") != member_or_null(next, "spec");
}

// Derives the class from the cpu and memory settings of containers and init containers together. A
// single container that falls short is enough to lose Guaranteed for the whole pod.
std::string pod_qos_class(const json::value& pod) {
    const json::value& spec = member_or_null(pod, "spec");
    bool any = false;
    bool guaranteed = true;
    for (std::string_view key : {"containers", "initContainers"}) {
        const json::value& list = member_or_null(spec, key);
        if (!list.is_array()) continue;
        for (const json::value& item : list.as_array()) {
            const json::value& resources = member_or_null(item, "resources");
            // Stands in for missing resources; it is declared inside the loop so that the
            // reference below it stays valid for this container.
            const json::object empty;
            const json::object& declared = resources.is_object() ? resources.as_object() : empty;
            for (std::string_view resource_name : {"cpu", "memory"}) {
                bool limit = has_resource(declared, "limits", resource_name);
                bool request = has_resource(declared, "requests", resource_name);
                any = any || limit || request;
                // A limit is required for both cpu and memory, while a missing request does no
                // harm by itself. A container with only a cpu limit therefore makes the pod
                // Burstable, because memory has none.
                if (!limit) guaranteed = false;
                if (limit && request &&
                    declared.at("limits").as_object().at(resource_name) != declared.at("requests").as_object().at(resource_name))
                    guaranteed = false;
            }
        }
    }
    // This test must come first: a pod without any containers leaves `guaranteed` true, yet it
    // declares nothing and is BestEffort.
    if (!any) return "BestEffort";
    return guaranteed ? "Guaranteed" : "Burstable";
}

}  // namespace testcluster
