// NodeOS: identity, reader and debug text.
#include "crd/nodeos.hpp"

#include "crd/decode_object.hpp"
#include "jsonread/debug_text.hpp"
#include "resource_fields.hpp"

namespace crd {

// The plural is the lower-case kind with an s added, hence the double s. collection_path copies it
// into the request path, so tidying the spelling would ask for another collection.
const ResourceIdentity NodeOS::identity{
    .kind = "NodeOS",
    .group = api_group,
    .version = "v1",
    .api_version = api_version,
    .plural = "nodeoss",
    .scope = Scope::Namespaced,
};

std::expected<NodeOS, jsonread::DecodeError> decode_nodeos(std::string_view text) {
    return decode_object<NodeOS>(text);
}

std::string debug_text(const NodeOS& object) { return jsonread::debug_string(object); }

}  // namespace crd
