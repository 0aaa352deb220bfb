/*
 * Turns CustomResourceDefinition YAML into the schema trees the server works with, one definition
 * per custom kind. Text goes through parse_crd, which loads the YAML and turns its exceptions into
 * error text, then read_definition, which checks the identity of the definition, and read_schema,
 * which walks the schema recursively. A CrdSet starts from the compiled-in texts through
 * shipped(), and only then can replace_from_file swap an entry or of() look one up, because
 * shipped() is what sizes the vector both of them index.
 */
#include "crd_schema.hpp"

#include "embedded_crds.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

namespace testcluster {

namespace {

// Only the custom resources have definitions; a built-in kind is out of range (CrdSet::of throws).
std::size_t index_of(Resource resource) {
    // The size of all_resources serves as the "no definition" index: it is one past the last slot,
    // so a checked at() throws for it.
    return resource == Resource::NodeOS ? 0 : resource == Resource::NodeInstance ? 1 : std::size(all_resources);
}

std::string scalar(const YAML::Node& node, std::string_view key) {
    const YAML::Node value = node[std::string(key)];
    return value && value.IsScalar() ? value.Scalar() : std::string{};
}

// A value that does not convert to a boolean counts as false, as does a missing key.
bool flag(const YAML::Node& node, std::string_view key) {
    const YAML::Node value = node[std::string(key)];
    return value && value.IsScalar() && value.as<bool>(false);
}

// Unlike flag, a value that is not a number throws here instead of falling back; parse_crd catches
// that, so a bad minimum or maximum refuses the whole definition.
std::optional<double> bound(const YAML::Node& node, std::string_view key) {
    const YAML::Node value = node[std::string(key)];
    if (!value || !value.IsScalar()) return std::nullopt;
    return value.as<double>();
}

// Calls itself for properties, items and additionalProperties, so the result has the nesting of
// the YAML. A missing or non-map node gives an empty schema, whose empty type means any value is
// accepted.
SchemaNode read_schema(const YAML::Node& node) {
    SchemaNode schema;
    if (!node || !node.IsMap()) return schema;
    schema.type = scalar(node, "type");
    schema.format = scalar(node, "format");
    schema.description = scalar(node, "description");
    schema.nullable = flag(node, "nullable");
    schema.preserve_unknown_fields = flag(node, "x-kubernetes-preserve-unknown-fields");
    schema.minimum = bound(node, "minimum");
    schema.maximum = bound(node, "maximum");
    if (const YAML::Node required = node["required"]; required && required.IsSequence())
        for (const auto& name : required) schema.required.push_back(name.as<std::string>());
    if (const YAML::Node properties = node["properties"]; properties && properties.IsMap())
        for (const auto& property : properties)
            schema.properties.emplace_back(property.first.as<std::string>(), read_schema(property.second));
    if (const YAML::Node items = node["items"]; items && items.IsMap())
        schema.items = std::make_shared<const SchemaNode>(read_schema(items));
    // The boolean form of additionalProperties is not a map and leaves the pointer null; only a
    // schema for the map's values is kept.
    if (const YAML::Node additional = node["additionalProperties"]; additional && additional.IsMap())
        schema.additional_properties = std::make_shared<const SchemaNode>(read_schema(additional));
    return schema;
}

// The checks run from the outside in and the first mismatch is the one reported, prefixed with
// origin so that a message tells which file it is about.
std::expected<CrdDefinition, std::string> read_definition(const YAML::Node& document, std::string_view origin) {
    auto refuse = [&](std::string_view why) { return std::unexpected(fmt::format("{}: {}", origin, why)); };
    // An empty text loads as a null node and is refused here, before any key is looked up in it.
    if (!document.IsMap() || scalar(document, "kind") != "CustomResourceDefinition")
        return refuse("not a CustomResourceDefinition");
    const YAML::Node spec = document["spec"];
    if (!spec || scalar(spec, "group") != api_group) return refuse(fmt::format("the group is not {}", api_group));
    if (scalar(spec, "scope") != "Namespaced") return refuse("the scope is not Namespaced");
    auto resource = resource_from_kind(scalar(spec["names"], "kind"));
    if (!resource || !resource_info(*resource).custom) return refuse("the kind is neither NodeOS nor NodeInstance");
    if (scalar(spec["names"], "plural") != resource_info(*resource).plural)
        return refuse(fmt::format("the plural is not {}", resource_info(*resource).plural));
    const YAML::Node versions = spec["versions"];
    if (versions && versions.IsSequence())
        for (const auto& version : versions) {
            // Other versions, such as a v1beta1, and a v1 that is not served are passed over; if
            // nothing remains, the refusal after the loop applies.
            if (scalar(version, "name") != "v1" || !flag(version, "served")) continue;
            const YAML::Node schema = version["schema"]["openAPIV3Schema"];
            if (!schema || !schema.IsMap()) return refuse("version v1 has no openAPIV3Schema");
            // The presence of the status key is what counts, so the usual empty map (status: {})
            // turns the subresource on.
            return CrdDefinition{*resource, version["subresources"]["status"].IsDefined(), read_schema(schema)};
        }
    return refuse("no served version v1");
}

}  // namespace

// Linear search in declaration order; the pointer refers into this node and lives only as long as
// it does.
const SchemaNode* SchemaNode::property(std::string_view name) const {
    for (const auto& [key, schema] : properties)
        if (key == name) return &schema;
    return nullptr;
}

// Syntax errors, failed conversions and lookups below a missing node all derive from
// YAML::Exception, so this one handler covers the whole read. Load takes only the first document
// of the text.
std::expected<CrdDefinition, std::string> parse_crd(std::string_view yaml_text, std::string_view origin) {
    try {
        return read_definition(YAML::Load(std::string(yaml_text)), origin);
    } catch (const YAML::Exception& failure) {
        return std::unexpected(fmt::format("{}: {}", origin, failure.what()));
    }
}

std::expected<CrdSet, std::string> CrdSet::shipped() {
    CrdSet set;
    set.definitions_.resize(std::size(all_resources));
    // A default CrdDefinition already names NodeOS as its resource, so a slot that was never
    // filled cannot be told from a real one; this records which were.
    std::vector<bool> seen(std::size(all_resources), false);
    for (const EmbeddedCrd& crd : embedded_crds()) {
        auto definition = parse_crd(crd.text, crd.file_name);
        if (!definition) return std::unexpected(definition.error());
        seen[index_of(definition->resource)] = true;
        set.definitions_[index_of(definition->resource)] = std::move(*definition);
    }
    for (Resource resource : all_resources)
        if (!seen[index_of(resource)])
            return std::unexpected(fmt::format("no shipped definition of {}", resource_info(resource).kind));
    return set;
}

// The file's own kind decides which slot is replaced. The slot is written only after a successful
// parse, so on an error the set keeps its earlier definition.
std::expected<void, std::string> CrdSet::replace_from_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read {}", path));
    std::stringstream text;
    text << in.rdbuf();
    auto definition = parse_crd(text.str(), path);
    if (!definition) return std::unexpected(definition.error());
    definitions_[index_of(definition->resource)] = std::move(*definition);
    return {};
}

// Throws std::out_of_range for a built-in kind, since index_of maps it past the end.
const CrdDefinition& CrdSet::of(Resource resource) const { return definitions_.at(index_of(resource)); }

}  // namespace testcluster
