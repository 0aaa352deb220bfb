// The spec fields of both resources with their descriptions, for the OpenAPI documents that
// kubectl reads (explain, its discovery of field validation). What the server validates comes
// from the definitions in deploy/crds instead (crd_schema.hpp).
#pragma once

#include "api_types.hpp"

#include <span>
#include <string_view>

namespace testcluster {

struct SpecField {
    std::string_view name;
    bool integer;  // int32; otherwise a string
    std::string_view description;
};

inline constexpr SpecField nodeos_spec_fields[] = {
    {"opstype", false, "The operation: update, rollback or check."},
    {"osversion", false, "The target operating-system version."},
    {"concurrent", true, "The most nodes in an upgrade or rollback at the same time."},
    {"downloadurl", false, "Where the new version is downloaded from."},
    {"checksum", false, "Checksum of the download."},
    {"cacert", false, "CA certificate for the download."},
    {"clientcert", false, "Client certificate for the download."},
    {"clientkey", false, "Client key for the download."},
};

inline constexpr SpecField nodeinstance_spec_fields[] = {
    {"hostname", false, "Host name of the node."},
    {"status", false, "State word: idle, updating or rollback."},
    {"upversion", false, "The version the node is to move to."},
    {"version", false, "The node's version."},
    {"upcount", true, "A counter, set to 0 when an operation starts."},
};

constexpr std::span<const SpecField> spec_fields(Resource resource) {
    if (resource == Resource::NodeOS) return nodeos_spec_fields;
    return nodeinstance_spec_fields;
}

}  // namespace testcluster
