// The structural schemas of the two custom resources, read from CustomResourceDefinition YAML:
// what the server prunes, defaults away and validates objects against. The shipped definitions
// are compiled in; `--crd FILE` replaces the one of its kind, as an administrator may have
// installed an older or looser definition than the project ships.
#pragma once

#include "api_types.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testcluster {

// One node of an OpenAPI v3 structural schema, limited to what the two resources use.
struct SchemaNode {
    std::string type;  // "object", "array", "string", "integer", "number", "boolean"; empty: any
    std::string format;
    std::string description;  // shown by kubectl explain through the OpenAPI documents
    bool nullable = false;
    bool preserve_unknown_fields = false;  // x-kubernetes-preserve-unknown-fields
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::vector<std::string> required;
    std::vector<std::pair<std::string, SchemaNode>> properties;
    std::shared_ptr<const SchemaNode> items;                  // of an array
    std::shared_ptr<const SchemaNode> additional_properties;  // of a map

    const SchemaNode* property(std::string_view name) const;
};

struct CrdDefinition {
    Resource resource = Resource::NodeOS;
    bool status_subresource = false;
    SchemaNode schema;  // the openAPIV3Schema of version v1
};

// Reads one definition; `origin` names the source in messages. Refuses a definition of another
// group, kind or scope, or without a served v1 schema.
std::expected<CrdDefinition, std::string> parse_crd(std::string_view yaml_text, std::string_view origin);

class CrdSet {
public:
    // The compiled-in definitions of both resources.
    static std::expected<CrdSet, std::string> shipped();
    // Replaces the definition of the file's kind with the file's.
    std::expected<void, std::string> replace_from_file(const std::string& path);

    const CrdDefinition& of(Resource resource) const;

private:
    std::vector<CrdDefinition> definitions_;  // indexed like all_resources
};

}  // namespace testcluster
