// The standard Kubernetes object metadata (ObjectMeta), every field with its API type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crd {

// A timestamp kept as the RFC 3339 text the server sent.
using Time = std::string;

struct OwnerReference {
    std::string api_version;                 // required "apiVersion"
    std::string kind;                        // required
    std::string name;                        // required
    std::string uid;                         // required
    std::optional<bool> controller;
    std::optional<bool> block_owner_deletion;  // "blockOwnerDeletion"
};

struct ManagedFieldsEntry {
    std::optional<std::string> api_version;   // "apiVersion"
    std::optional<std::string> fields_type;   // "fieldsType"
    std::optional<std::string> fields_v1;     // "fieldsV1": any JSON value, kept as compact JSON text
    std::optional<std::string> manager;
    std::optional<std::string> operation;
    std::optional<std::string> subresource;
    std::optional<Time> time;
};

struct ObjectMeta {
    std::optional<std::map<std::string, std::string>> annotations;
    std::optional<Time> creation_timestamp;            // "creationTimestamp"
    std::optional<std::int64_t> deletion_grace_period_seconds;  // "deletionGracePeriodSeconds"
    std::optional<Time> deletion_timestamp;            // "deletionTimestamp"
    std::optional<std::vector<std::string>> finalizers;
    std::optional<std::string> generate_name;          // "generateName"
    std::optional<std::int64_t> generation;
    std::optional<std::map<std::string, std::string>> labels;
    std::optional<std::vector<ManagedFieldsEntry>> managed_fields;  // "managedFields"
    std::optional<std::string> name;
    std::optional<std::string> namespace_name;         // "namespace"
    std::optional<std::vector<OwnerReference>> owner_references;  // "ownerReferences"
    std::optional<std::string> resource_version;       // "resourceVersion"
    std::optional<std::string> self_link;              // "selfLink"
    std::optional<std::string> uid;
};

// The name an object goes by in messages and requests: "name", else "generateName", else "".
std::string object_name(const ObjectMeta& metadata);

// ObjectMeta { name: Some("a"), ... } style debug text; absent values show as None.
std::string debug_text(const ObjectMeta& metadata);

}  // namespace crd
