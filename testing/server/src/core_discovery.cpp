/*
 * Builds the discovery and OpenAPI documents of the built-in kinds as JSON values, from
 * resource_info and fixed text. Two lookups match a path exactly and return nullopt for one they
 * don't know, so the caller can try elsewhere. Small helpers make the entries, and the group entry
 * serves both the list of groups and a group's own document. The OpenAPI index and its documents
 * read the same static table, so each path in the index has a document.
 */
#include "core_discovery.hpp"

#include "api_types.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <vector>

namespace testcluster {

namespace json = boost::json;

namespace {

// The verbs of a full resource; subresources list their own, shorter sets.
json::array all_verbs() {
    return json::array{"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"};
}

// `in_all` puts the kind into the category that `kubectl get all` expands to. `storage_hash` is
// passed through as opaque text.
json::object resource_entry(Resource resource, std::string_view storage_hash, bool in_all) {
    const ResourceInfo& info = resource_info(resource);
    json::object entry{{"name", info.plural},
                       {"singularName", info.singular},
                       {"namespaced", info.namespaced},
                       {"kind", info.kind},
                       {"verbs", all_verbs()},
                       {"shortNames", json::array{info.short_name}}};
    if (in_all) entry["categories"] = json::array{"all"};
    entry["storageVersionHash"] = storage_hash;
    return entry;
}

// A status subresource keeps the scope and kind of its parent but has no singular name, short
// names or storage hash. It can be neither created nor deleted by itself, hence the short list of
// verbs.
json::object status_entry(Resource resource) {
    const ResourceInfo& info = resource_info(resource);
    return json::object{{"name", std::string(info.plural) + "/status"},
                        {"singularName", ""},
                        {"namespaced", info.namespaced},
                        {"kind", info.kind},
                        {"verbs", json::array{"get", "patch", "update"}}};
}

json::object version_of(std::string_view group_version) {
    return json::object{{"groupVersion", group_version}, {"version", "v1"}};
}

// Each group has v1 as its one version, so the same object serves as the list's entry and as the
// preferred version.
json::object group_entry(std::string_view group) {
    std::string group_version = std::string(group) + "/v1";
    return json::object{{"name", group},
                        {"versions", json::array{version_of(group_version)}},
                        {"preferredVersion", version_of(group_version)}};
}

// `with_api_version` is false for the core list and true for the group lists, so /api/v1 is
// answered without an apiVersion member. The array is taken by value and moved into the document.
json::object resource_list(std::string_view group_version, json::array resources, bool with_api_version) {
    json::object list{{"kind", "APIResourceList"}};
    if (with_api_version) list["apiVersion"] = "v1";
    list["groupVersion"] = group_version;
    list["resources"] = std::move(resources);
    return list;
}

// One group version and the kinds its document describes. The path has no leading slash, so it can
// serve as index key and as part of a URL alike.
struct OpenApiGroup {
    std::string_view path;  // as /openapi/v3 names it
    std::vector<Resource> resources;
};

// Built on the first call and never changed, so the returned reference stays valid until the
// program ends. A kind added here appears in both the index and the group's document.
const std::vector<OpenApiGroup>& openapi_groups() {
    static const std::vector<OpenApiGroup> groups{{"api/v1", {Resource::Node, Resource::Pod}},
                                                  {"apis/policy/v1", {Resource::PodDisruptionBudget}},
                                                  {"apis/apps/v1", {Resource::DaemonSet}}};
    return groups;
}

// The core group's name is empty and would leave a gap between two dots, so "core" stands in for
// it: an empty group with kind Pod gives io.k8s.api.core.v1.Pod.
std::string schema_name(const ResourceInfo& info) {
    std::string_view group = info.group.empty() ? std::string_view("core") : info.group;
    return fmt::format("io.k8s.api.{}.v1.{}", group, info.kind);
}

// Describes write operations only, with one shared operation object per kind: post on the
// collection, patch and put on the item and its status. The group, version and kind are attached
// to the operations and to the schema, which lets a client find both by kind rather than by path.
json::value openapi_document(const OpenApiGroup& group) {
    json::object paths;
    json::object schemas;
    json::array parameters{json::object{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}}};
    for (Resource resource : group.resources) {
        const ResourceInfo& info = resource_info(resource);
        json::object kind{{"group", info.group}, {"version", "v1"}, {"kind", info.kind}};
        json::object operation{{"parameters", parameters},
                               {"responses", {{"200", {{"description", "OK"}}}}},
                               {"x-kubernetes-group-version-kind", kind}};
        // The text "{namespace}" goes in as an argument, so fmt leaves its braces alone. A
        // namespaced plural "pods" under api/v1 gives /api/v1/namespaces/{namespace}/pods; a
        // cluster-scoped one has no such segment.
        std::string collection = fmt::format("/{}/{}{}", group.path, info.namespaced ? "namespaces/{namespace}/" : "", info.plural);
        paths[collection] = json::object{{"post", operation}};
        paths[collection + "/{name}"] = json::object{{"patch", operation}, {"put", operation}};
        paths[collection + "/{name}/status"] = json::object{{"patch", operation}, {"put", operation}};
        // A schema carries a list of kinds, an operation a single one, hence the array around the
        // same object here.
        schemas[schema_name(info)] =
            json::object{{"type", "object"},
                         {"description", fmt::format("{} (the test server publishes no fields of the built-in kinds).", info.kind)},
                         {"x-kubernetes-group-version-kind", json::array{kind}}};
    }
    return json::object{{"openapi", "3.0.0"},
                        {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
                        {"paths", paths},
                        {"components", {{"schemas", schemas}}}};
}

}  // namespace

json::object builtin_openapi_v3_index() {
    json::object index;
    // The hash in the URL is a constant, so it does not change from one run to the next.
    for (const OpenApiGroup& group : openapi_groups())
        index[group.path] = json::object{{"serverRelativeURL", fmt::format("/openapi/v3/{}?hash=0001", group.path)}};
    return index;
}

// The comparison covers the whole string, so the path must come without the query that the index's
// URLs carry.
std::optional<json::value> builtin_openapi_v3_document(std::string_view path) {
    for (const OpenApiGroup& group : openapi_groups())
        if (path == fmt::format("/openapi/v3/{}", group.path)) return openapi_document(group);
    return std::nullopt;
}

// The order of the array is the order in which clients see the groups.
json::array builtin_group_entries() { return json::array{group_entry("apps"), group_entry("policy")}; }

// Handles the three version lists first, then the two group documents. A trailing slash or a query
// makes the path unknown.
std::optional<json::value> builtin_discovery_document(std::string_view path) {
    // The eviction entry is written out by hand because its group and version differ from those of
    // the list around it, and its only verb is create.
    if (path == "/api/v1")
        return resource_list("v1",
                             json::array{resource_entry(Resource::Node, "XwShjMxG9Fs=", false), status_entry(Resource::Node),
                                         resource_entry(Resource::Pod, "xPOwRZ+Yhw8=", true),
                                         json::object{{"name", "pods/eviction"},
                                                      {"singularName", ""},
                                                      {"namespaced", true},
                                                      {"group", "policy"},
                                                      {"version", "v1"},
                                                      {"kind", "Eviction"},
                                                      {"verbs", json::array{"create"}}},
                                         status_entry(Resource::Pod)},
                             false);
    if (path == "/apis/policy/v1")
        return resource_list("policy/v1",
                             json::array{resource_entry(Resource::PodDisruptionBudget, "6BGBu0kpHtk=", false),
                                         status_entry(Resource::PodDisruptionBudget)},
                             true);
    if (path == "/apis/apps/v1")
        return resource_list("apps/v1",
                             json::array{resource_entry(Resource::DaemonSet, "dd7pWHUlMKQ=", true),
                                         status_entry(Resource::DaemonSet)},
                             true);
    for (std::string_view group : {"policy", "apps"})
        if (path == "/apis/" + std::string(group)) {
            // A group served on its own needs a kind and apiVersion; inside the list of groups the
            // same entry goes without them.
            json::object document = group_entry(group);
            document["kind"] = "APIGroup";
            document["apiVersion"] = "v1";
            return document;
        }
    return std::nullopt;
}

}  // namespace testcluster
