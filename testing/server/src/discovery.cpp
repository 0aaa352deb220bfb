/*
 * Builds the fixed discovery documents and the OpenAPI descriptions that clients read before they
 * work with the custom resources. discovery_answer picks a document by exact path and hands other
 * paths on, first to the built-in kinds' documents and finally back to the caller as nullopt. The
 * OpenAPI documents are generated on each request from the CrdSet passed in, so they describe the
 * definitions in force. Both OpenAPI versions share the same schema builders and differ in where
 * the schemas sit and how references to them are written.
 */
#include "discovery.hpp"

#include "core_discovery.hpp"

#include <cstdint>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace testcluster {

namespace json = boost::json;

namespace {

// The key of the group in the /openapi/v3 index, which by convention has no leading slash, unlike
// the request path below it.
constexpr std::string_view gv_path = "apis/upgrade.nodeos.dev/v1";
constexpr std::string_view openapi_v3_group_path = "/openapi/v3/apis/upgrade.nodeos.dev/v1";
constexpr std::string_view meta_schema_name = "io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta";

// Every document is a 200 with a JSON body and no extra headers or fields; failures are expressed
// by discovery_answer returning nullopt instead.
ApiResponse json_answer(const json::value& value) { return ApiResponse{200, "application/json", json::serialize(value), {}}; }

// One entry of an APIResourceList. Clients use it to map a plural, singular or short name to the
// kind and to learn which verbs they may try, so the verbs must match what the server handles.
json::object resource_entry(const ResourceInfo& info) {
    return json::object{{"name", info.plural},
                        {"singularName", info.singular},
                        {"namespaced", true},
                        {"kind", info.kind},
                        {"verbs", json::array{"delete", "deletecollection", "get", "list", "patch", "create", "update", "watch"}},
                        {"shortNames", json::array{info.short_name}},
                        {"categories", json::array{"all"}},
                        {"storageVersionHash", fmt::format("{}Hash", info.short_name)}};
}

// The group has a single version, so the same object serves as list entry and as preferred
// version. It carries no kind or apiVersion, because entries inside an APIGroupList have none; the
// document for the single group adds them.
json::object group_entry() {
    json::object version{{"groupVersion", api_version}, {"version", "v1"}};
    return json::object{{"name", api_group}, {"versions", json::array{version}}, {"preferredVersion", version}};
}

json::object text(std::string_view description) { return json::object{{"type", "string"}, {"description", description}}; }

// One node of a definition's structural schema in OpenAPI form, as the API server publishes it.
json::object schema_json(const SchemaNode& node) {
    // Only what is set is written: an empty type stays out, which leaves the value free to be
    // anything, and a false flag is omitted rather than published as false.
    json::object out;
    if (!node.type.empty()) out["type"] = node.type;
    if (!node.format.empty()) out["format"] = node.format;
    if (!node.description.empty()) out["description"] = node.description;
    if (node.nullable) out["nullable"] = true;
    if (node.preserve_unknown_fields) out["x-kubernetes-preserve-unknown-fields"] = true;
    // Bounds are held as double but published as whole numbers; a double of 1.0 would otherwise be
    // serialised as 1E0 instead of 1.
    if (node.minimum) out["minimum"] = static_cast<std::int64_t>(*node.minimum);
    if (node.maximum) out["maximum"] = static_cast<std::int64_t>(*node.maximum);
    if (!node.required.empty()) {
        json::array required;
        for (const std::string& name : node.required) required.emplace_back(name);
        out["required"] = std::move(required);
    }
    if (!node.properties.empty()) {
        json::object properties;
        // Recurses through the nested properties, as the two lines for items and additional
        // properties do, so the output nests as deeply as the definition.
        for (const auto& [name, property] : node.properties) properties[name] = schema_json(property);
        out["properties"] = std::move(properties);
    }
    if (node.items) out["items"] = schema_json(*node.items);
    if (node.additional_properties) out["additionalProperties"] = schema_json(*node.additional_properties);
    return out;
}

// Falls back to a bare object schema when the definition does not declare the member, so
// kind_schema can always publish both spec and status.
json::object member_schema(const CrdDefinition& definition, std::string_view member) {
    const SchemaNode* node = definition.schema.property(member);
    return node ? schema_json(*node) : json::object{{"type", "object"}};
}

// Written by hand instead of read from a definition, since both kinds refer to this one schema for
// their metadata. Owner references and managed fields are described only as arrays of objects,
// without their inner fields.
json::object object_meta_schema() {
    json::object map_of_text{{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
    json::object properties{{"annotations", map_of_text},
                            {"creationTimestamp", {{"type", "string"}, {"format", "date-time"}}},
                            {"deletionGracePeriodSeconds", {{"type", "integer"}, {"format", "int64"}}},
                            {"deletionTimestamp", {{"type", "string"}, {"format", "date-time"}}},
                            {"finalizers", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                            {"generateName", text("Prefix of a generated name.")},
                            {"generation", {{"type", "integer"}, {"format", "int64"}}},
                            {"labels", map_of_text},
                            {"managedFields", {{"type", "array"}, {"items", {{"type", "object"}}}}},
                            {"name", text("Name of the object, unique in its namespace.")},
                            {"namespace", text("Namespace of the object.")},
                            {"ownerReferences", {{"type", "array"}, {"items", {{"type", "object"}}}}},
                            {"resourceVersion", text("Version of the object, for concurrency control.")},
                            {"selfLink", text("Deprecated.")},
                            {"uid", text("Unique id of the object.")}};
    return json::object{{"type", "object"}, {"description", "Standard object metadata."}, {"properties", properties}};
}

// The prefix is a parameter because schemas live under #/definitions/ in OpenAPI v2 and under
// #/components/schemas/ in v3; with the wrong one the metadata reference would not resolve. Only
// spec and status come from the definition, the other members are fixed.
json::object kind_schema(const CrdDefinition& definition, std::string_view ref_prefix) {
    const Resource resource = definition.resource;
    const auto& info = resource_info(resource);
    json::object properties{
        {"apiVersion", text("APIVersion of this representation of an object.")},
        {"kind", text("Kind of the object.")},
        {"metadata", {{"allOf", json::array{json::object{{"$ref", fmt::format("{}{}", ref_prefix, meta_schema_name)}}}},
                      {"description", "Standard object metadata."}}},
        {"spec", member_schema(definition, "spec")},
        {"status", member_schema(definition, "status")}};
    // The group-version-kind extension is how kubectl finds the schema for a kind. On a schema it
    // is a list, while on an operation in openapi_v3_paths it is a single object.
    return json::object{
        {"type", "object"},
        {"description", fmt::format("{} of the node OS upgrade operator.", info.kind)},
        {"properties", properties},
        {"x-kubernetes-group-version-kind",
         json::array{json::object{{"group", api_group}, {"kind", info.kind}, {"version", "v1"}}}}};
}

// The group name is reversed in front, as in dev.nodeos.upgrade.v1.NodeOS. Both OpenAPI versions
// use this as the schema's key.
std::string schema_name(Resource resource) { return fmt::format("dev.nodeos.upgrade.v1.{}", resource_info(resource).kind); }

// Path entries whose PATCH operation lists `fieldValidation`, which tells kubectl the server
// validates fields itself.
json::object openapi_v3_paths() {
    json::object paths;
    json::array parameters{json::object{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}}};
    for (Resource resource : all_resources) {
        json::object operation{
            {"parameters", parameters},
            {"responses", {{"200", {{"description", "OK"}}}}},
            {"x-kubernetes-group-version-kind",
             {{"group", api_group}, {"version", "v1"}, {"kind", resource_info(resource).kind}}}};
        // Doubled braces are fmt's escape, so the key holds a literal {namespace} and {name},
        // while the single pair takes the plural.
        paths[fmt::format("/apis/upgrade.nodeos.dev/v1/namespaces/{{namespace}}/{}/{{name}}", resource_info(resource).plural)] =
            json::object{{"patch", operation}, {"put", operation}};
        paths[fmt::format("/apis/upgrade.nodeos.dev/v1/namespaces/{{namespace}}/{}", resource_info(resource).plural)] =
            json::object{{"post", operation}};
    }
    return paths;
}

// The metadata schema goes in under the same name that kind_schema puts in its references; the two
// must stay equal.
json::value openapi_v3_group(const CrdSet& crds) {
    json::object schemas{{meta_schema_name, object_meta_schema()}};
    for (Resource resource : all_resources)
        schemas[schema_name(resource)] = kind_schema(crds.of(resource), "#/components/schemas/");
    return json::object{{"openapi", "3.0.0"},
                        {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
                        {"paths", openapi_v3_paths()},
                        {"components", {{"schemas", schemas}}}};
}

// Carries the same schemas as the v3 document but no paths, so the fieldValidation parameter is
// advertised in v3 alone.
json::value openapi_v2(const CrdSet& crds) {
    json::object definitions{{meta_schema_name, object_meta_schema()}};
    for (Resource resource : all_resources) definitions[schema_name(resource)] = kind_schema(crds.of(resource), "#/definitions/");
    return json::object{{"swagger", "2.0"},
                        {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
                        {"paths", json::object{}},
                        {"definitions", definitions}};
}

}  // namespace

// Paths are compared whole, so a trailing slash does not match. A namespace lookup is answered
// only for a non-empty last segment: /api/v1/namespaces/dev gets a Namespace named dev, while
// /api/v1/namespaces/dev/pods falls through. The number 19 there is the length of the prefix
// /api/v1/namespaces/.
std::optional<ApiResponse> discovery_answer(const ApiRequest& request, const std::string& server_address,
                                            const CrdSet& crds) {
    // Other methods are left to the caller, even on a path listed here.
    if (request.method != "GET") return std::nullopt;
    const std::string& path = request.path;
    if (path == "/version")
        return json_answer(json::object{{"major", "1"}, {"minor", "32"}, {"gitVersion", "v1.32.0"},
                                        {"platform", "linux/amd64"}, {"goVersion", "go1.23.0"},
                                        {"compiler", "gc"}, {"buildDate", "2026-01-01T00:00:00Z"}});
    if (path == "/api")
        return json_answer(json::object{
            {"kind", "APIVersions"},
            {"versions", json::array{"v1"}},
            {"serverAddressByClientCIDRs",
             json::array{json::object{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", server_address}}}}});
    // Asked before the group paths below, so whatever the built-in documents answer takes
    // precedence over them.
    if (auto document = builtin_discovery_document(path)) return json_answer(*document);
    if (path == "/apis") {
        json::array groups = builtin_group_entries();
        groups.push_back(group_entry());
        return json_answer(json::object{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
    }
    if (path == "/apis/upgrade.nodeos.dev") {
        // A fresh copy, so the two keys added here do not show up in the /apis list.
        json::object group = group_entry();
        group["kind"] = "APIGroup";
        group["apiVersion"] = "v1";
        return json_answer(group);
    }
    if (path == "/apis/upgrade.nodeos.dev/v1") {
        json::array resources;
        for (Resource resource : all_resources) resources.push_back(resource_entry(resource_info(resource)));
        return json_answer(json::object{
            {"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", api_version}, {"resources", resources}});
    }
    // kubectl looks up the namespace before it creates an object; every namespace exists here.
    if (path.starts_with("/api/v1/namespaces/") && path.find('/', 19) == std::string::npos && path.size() > 19)
        return json_answer(json::object{{"apiVersion", "v1"},
                                        {"kind", "Namespace"},
                                        {"metadata", {{"name", path.substr(19)}}},
                                        {"spec", {{"finalizers", json::array{"kubernetes"}}}},
                                        {"status", {{"phase", "Active"}}}});
    if (path == "/openapi/v2") return json_answer(openapi_v2(crds));
    if (path == "/openapi/v3") {
        json::object paths = builtin_openapi_v3_index();
        // The index gives a URL with a hash query, and the client fetches that URL next. The
        // comparison with openapi_v3_group_path expects the path without its query.
        paths[gv_path] = json::object{{"serverRelativeURL", fmt::format("{}?hash=0001", openapi_v3_group_path)}};
        return json_answer(json::object{{"paths", paths}});
    }
    if (path == openapi_v3_group_path) return json_answer(openapi_v3_group(crds));
    if (auto document = builtin_openapi_v3_document(path)) return json_answer(*document);
    return std::nullopt;
}

}  // namespace testcluster
