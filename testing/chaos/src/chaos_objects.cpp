/*
 * Builds the JSON bodies as Boost.JSON objects and returns them as text. Two helpers hold the
 * parts that a full object and its later patch share: the image fields of a NodeOS and the ready
 * status of a Node. No body names a namespace, so the caller gives it with the request.
 */
#include "chaos_objects.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <functional>

namespace chaos {

namespace json = boost::json;

namespace {

json::object image_fields(const ImageSource& image) {
    return json::object{{"downloadurl", image.url},   {"checksum", image.checksum}, {"cacert", image.cacert},
                        {"clientcert", image.clientcert}, {"clientkey", image.clientkey}};
}

// The boot ID is the only part that differs between calls; a new one is how a Node shows that it
// has rebooted.
json::object ready_status(const std::string& boot_id) {
    json::object ready{{"type", "Ready"}, {"status", "True"}, {"reason", "KubeletReady"},
                       {"message", "kubelet is posting ready status"}};
    return json::object{{"conditions", json::array{std::move(ready)}},
                        {"nodeInfo", json::object{{"bootID", boot_id}, {"operatingSystem", "linux"}}}};
}

}  // namespace

std::string nodeos_json(const std::string& opstype, const std::string& osversion, int concurrent,
                        const ImageSource& image) {
    // The name "rollout" set below is the one under which the later target patches address this
    // object.
    json::object spec = image_fields(image);
    spec["opstype"] = opstype;
    spec["osversion"] = osversion;
    spec["concurrent"] = concurrent;
    return json::serialize(json::object{{"apiVersion", "upgrade.nodeos.dev/v1"},
                                        {"kind", "NodeOS"},
                                        {"metadata", json::object{{"name", "rollout"}}},
                                        {"spec", std::move(spec)}});
}

// A merge patch leaves absent fields as they are, so opstype and concurrent keep their values. All
// five image fields are written even when empty, or the object would keep those of the image
// before.
std::string nodeos_target_patch(const std::string& osversion, const ImageSource& image) {
    json::object spec = image_fields(image);
    spec["osversion"] = osversion;
    return json::serialize(json::object{{"spec", std::move(spec)}});
}

std::string node_json(const std::string& name, const std::string& boot_id) {
    return json::serialize(json::object{
        {"apiVersion", "v1"},
        {"kind", "Node"},
        {"metadata", json::object{{"name", name}, {"labels", json::object{{"kubernetes.io/hostname", name}}}}},
        {"spec", json::object{}},
        {"status", ready_status(boot_id)}});
}

std::string node_boot_status(const std::string& boot_id) {
    return json::serialize(json::object{{"status", ready_status(boot_id)}});
}

std::string pod_json(const std::string& name, const std::string& app, const std::string& node) {
    // The uid is made up from the app's name: the server does not look owners up, and a drain
    // reads only the kind.
    const std::string uid = fmt::format("7c1e0a52-3b9d-4e8f-a6c2-{:012x}", std::hash<std::string>{}(app) & 0xffffffffffffULL);
    // The uid ends in the low 48 bits of the hash, padded to 12 hex digits to fill the last group
    // of a UUID. Pods of one app get the same uid within a process, as pods of one ReplicaSet do.
    json::object owner{{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}, {"name", app + "-5d8f7c"},
                       {"uid", uid},          {"controller", true}, {"blockOwnerDeletion", true}};
    json::object container{{"name", app}, {"image", "registry.example/" + app + ":1.0"}};
    return json::serialize(json::object{
        {"apiVersion", "v1"},
        {"kind", "Pod"},
        {"metadata", json::object{{"name", name},
                                  {"labels", json::object{{"app", app}}},
                                  {"ownerReferences", json::array{std::move(owner)}}}},
        {"spec", json::object{{"nodeName", node}, {"containers", json::array{std::move(container)}}}}});
}

// The selector matches the "app" label that pod_json writes. The two must stay the same, or the
// budget would cover no pods.
std::string budget_json(const std::string& app, int min_available) {
    return json::serialize(json::object{
        {"apiVersion", "policy/v1"},
        {"kind", "PodDisruptionBudget"},
        {"metadata", json::object{{"name", app}}},
        {"spec", json::object{{"minAvailable", min_available},
                              {"selector", json::object{{"matchLabels", json::object{{"app", app}}}}}}}});
}

}  // namespace chaos

