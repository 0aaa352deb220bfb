/*
 * Supplies both sides of field selection: `field_label_check` picks the function that accepts or
 * refuses a label and returns the name to look up, and `selectable_fields` builds an object's
 * values under those names. The two sides are tied only by the spelling of the names, so a new
 * label has to be added to both.
 */
#include "pod_field_selectors.hpp"

#include "json_member.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace testcluster {

namespace json = boost::json;

namespace {

// The array size must match the entries: a larger one would leave empty names at the end, and an
// empty label would then be accepted.
constexpr std::array<std::string_view, 11> pod_labels = {
    "metadata.name",      "metadata.namespace", "spec.nodeName",    "spec.restartPolicy",
    "spec.schedulerName", "spec.serviceAccountName", "spec.hostNetwork", "status.phase",
    "status.podIP",       "status.podIPs",      "status.nominatedNodeName"};
constexpr std::array<std::string_view, 2> node_labels = {"metadata.name", "spec.unschedulable"};

std::expected<std::string, std::string> not_supported(std::string_view label) {
    return std::unexpected(fmt::format("field label not supported: {}", label));
}

// Returns the name under which the value is stored, which for the alias differs from the label
// given. Matching is exact, including case.
std::expected<std::string, std::string> pod_label(std::string_view label) {
    if (label == "spec.host") return std::string("spec.nodeName");  // old clients' name for it
    if (std::find(pod_labels.begin(), pod_labels.end(), label) == pod_labels.end()) return not_supported(label);
    return std::string(label);
}

std::expected<std::string, std::string> node_label(std::string_view label) {
    if (std::find(node_labels.begin(), node_labels.end(), label) == node_labels.end()) return not_supported(label);
    return std::string(label);
}

// Serves every kind other than pods and nodes, with its own wording for the refusal. It does not
// know the kind, so metadata.namespace passes for cluster-scoped ones too.
std::expected<std::string, std::string> metadata_label(std::string_view label) {
    if (label != "metadata.name" && label != "metadata.namespace")
        return std::unexpected(
            fmt::format(R"("{}" is not a known field selector: only "metadata.name", "metadata.namespace")", label));
    return std::string(label);
}

const json::object& member_object(const json::object& object, std::string_view key) {
    static const json::object empty;
    const json::value* value = object.if_contains(key);
    return value && value->is_object() ? value->as_object() : empty;
}

// Only a JSON true counts; a missing member, null or the string "true" reads as false.
bool flag_member(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && value->is_bool() && value->as_bool();
}

FieldSet pod_fields(const json::object& pod) {
    const json::object& spec = member_object(pod, "spec");
    const json::object& status = member_object(pod, "status");
    // The first of status.podIPs, which the server keeps in step with status.podIP.
    std::string pod_ip = string_member(status, "podIP");
    // A non-empty podIPs list whose first entry is an object wins over podIP; otherwise podIP
    // stands.
    if (const json::value* ips = status.if_contains("podIPs"); ips && ips->is_array() && !ips->as_array().empty())
        if (const json::object* first = ips->as_array().front().if_object()) pod_ip = string_member(*first, "ip");
    // Flags become the text "true" or "false", so an absent hostNetwork still matches a selector
    // for "false".
    return FieldSet{{"spec.nodeName", string_member(spec, "nodeName")},
                    {"spec.restartPolicy", string_member(spec, "restartPolicy")},
                    {"spec.schedulerName", string_member(spec, "schedulerName")},
                    {"spec.serviceAccountName", string_member(spec, "serviceAccountName")},
                    {"spec.hostNetwork", flag_member(spec, "hostNetwork") ? "true" : "false"},
                    {"status.phase", string_member(status, "phase")},
                    {"status.podIP", pod_ip},
                    {"status.nominatedNodeName", string_member(status, "nominatedNodeName")}};
}

}  // namespace

FieldSelector::LabelCheck field_label_check(Resource resource) {
    switch (resource) {
        case Resource::Pod: return pod_label;
        case Resource::Node: return node_label;
        default: return metadata_label;
    }
}

// `object` must hold a JSON object, as `as_object` throws otherwise; missing members below that
// level are tolerated.
FieldSet selectable_fields(Resource resource, const json::value& object) {
    const json::object& top = object.as_object();
    const json::object& metadata = member_object(top, "metadata");
    FieldSet fields;
    if (resource == Resource::Pod) fields = pod_fields(top);
    if (resource == Resource::Node)
        fields.emplace("spec.unschedulable", flag_member(member_object(top, "spec"), "unschedulable") ? "true" : "false");
    fields.emplace("metadata.name", string_member(metadata, "name"));
    // Cluster-scoped objects get no metadata.namespace entry at all, rather than an empty one.
    if (resource_info(resource).namespaced) fields.emplace("metadata.namespace", string_member(metadata, "namespace"));
    return fields;
}

}  // namespace testcluster
